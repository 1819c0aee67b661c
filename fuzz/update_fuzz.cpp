// The update document as the product's server (or anyone in between) may serve it. A bad document is
// an exception the check logs and skips; a newer version is announced once, and the download address
// put in front of the trader is always a plain https address.


#include "alerts/dispatcher.h"
#include "app/update_check.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "platform/version.h"

using namespace halvora;

namespace {

// The scheme may arrive in any letter case; what the trader is shown always has it in lower case.
void check_address(const std::string& url) {
  if (!url.starts_with("https://") || url.size() >= MAX_DOWNLOAD_URL) __builtin_trap();
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AlertSettings settings;
  static AlertDispatcher dispatcher(settings, /*mute=*/true);
  const std::string body(fuzz::as_text(data, size));
  _tuple(body);
  const nlohmann::json document = fuzz::parse_or_discard(body);
  if (!document.is_discarded()) check_address(download_address(document));

  std::size_t announced = 0;
  dispatcher.on_alert = [&announced](const Alert&) { ++announced; };
  UpdateCheck check(dispatcher);
  for (int pass = 0; pass < 2; ++pass) {
    dispatcher.reset();  // repeats are the check's to hold back here, not the dispatcher's
    try {
      check.consider(body);
    } catch (const std::exception&) {
    }
  }
  if (announced > 1) __builtin_trap();  // the same document twice is announced once
  dispatcher.on_alert = nullptr;
  dispatcher.drop_queued();
  dispatcher.reset();
  return 0;
}
