// The command line as the program declares it: the arguments (split at NUL
// bytes) parsed, and the numbers it takes from them.
#include "app/cli.h"
#include "core/text.h"
#include "fuzz.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view text = fuzz::asText(data, size);
  while (!text.empty()) {
    auto nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);
  }

  app::Options o;
  app::FlagSet flags(app::kProgramName);
  app::declareFlags(flags, o);
  std::string diagnostics;
  switch (flags.parse(args, diagnostics)) {
    case app::FlagSet::Outcome::Parsed:
      if (!diagnostics.empty()) fuzz::fail("diagnostics after a successful parse", diagnostics);
      (void)parseDecimalInt64(o.selfUpdateVersion);
      break;
    case app::FlagSet::Outcome::Help:
    case app::FlagSet::Outcome::Error:
      if (diagnostics.find("Usage of velmorant-setup:\n") == std::string::npos) {
        fuzz::fail("no usage listing", diagnostics);
      }
      break;
  }
  return 0;
}
