// The runtime state documents and applied version files as the tray and the
// diagnostic report read them: any document in the tray's form, the applied
// version integer, and a document written back from what was read.
#include "fuzz.h"
#include "layout/state.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string input = fuzz::scratchRoot() + "/state.json";
  static const std::string output = fuzz::scratchRoot() + "/written.json";
  fuzz::writeFileOrFail(input, fuzz::asText(data, size));

  (void)layout::readVersionIntFromFile(input);
  auto [st, err] = layout::readTrayUpdateState(input);
  if (err) return 0;

  layout::writeWebserverState(output, st.Status, st.Version, st.Detail, st.ErrorString, nullptr);
  auto [again, againErr] = layout::readTrayUpdateState(output);
  if (againErr) fuzz::fail("read back a written state document", againErr.text());
  if (again.Status != st.Status || again.Version != st.Version || again.Detail != st.Detail ||
      again.ErrorString != st.ErrorString || again.Available != 0) {
    fuzz::fail("state document reads back different");
  }
  return 0;
}
