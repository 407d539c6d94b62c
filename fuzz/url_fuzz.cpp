// URLs as candidate lists, channel documents and the configuration carry
// them: parsing, writing back (which must parse again to the same text and
// name the same scheme, user, host, path, query and fragment), the
// redacted form for messages, and query escaping.
#include "fuzz.h"
#include "net/url.h"

using namespace velmorant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  auto unescaped = net::queryUnescape(text);
  if (net::queryUnescape(net::queryEscape(text)).valueOr("\x01not this") != text) {
    fuzz::fail("query escaping does not undo");
  }
  (void)unescaped;
  (void)net::isIPLiteral(text);

  const std::string redacted = net::redactURL(text);
  auto url = net::parseURL(text);
  if (!url) {
    if (redacted != text) fuzz::fail("an unparsable URL is redacted");
    return 0;
  }
  (void)url->hostname();
  (void)url->port();
  (void)url->stringWithoutFragment();

  const std::string written = url->string();
  auto again = net::parseURL(written);
  if (!again) fuzz::fail("a written URL does not parse", again.error().text());
  if (again->string() != written)
    fuzz::fail("a written URL does not parse back to itself", written);
  if (again->scheme != url->scheme || again->opaque != url->opaque ||
      again->hasUser != url->hasUser || again->username != url->username ||
      again->hasPassword != url->hasPassword || again->password != url->password ||
      again->host != url->host || again->path != url->path || again->rawQuery != url->rawQuery ||
      again->fragment != url->fragment) {
    fuzz::fail("a written URL names something else", written);
  }

  if (url->hasPassword && !url->password.empty()) {
    auto shown = net::parseURL(redacted);
    if (!shown) fuzz::fail("a redacted URL does not parse", redacted);
    if (shown->password != "***") fuzz::fail("a redacted URL shows a password", redacted);
  }
  return 0;
}
