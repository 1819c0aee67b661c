// The broker entity normalizer: one entity of any type, as the broker might send it. Only
// NormalizeError may leave it.

#include "events/events.h"
#include "fuzz_support.h"

using namespace halvora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const nlohmann::json entity = fuzz::parse_or_discard(text);
  if (entity.is_discarded()) {
    // Not JSON: the bytes as a broker timestamp instead.
    try {
      parse_ts(text);
    } catch (const NormalizeError&) {
    }
    return 0;
  }
  for (const char* type : {"fill", "position", "order", "cashbalance", "contract", "account", "cashBalanceSnapshot",
                           "userAccountAutoLiq", "marginSnapshot", "orderVersion", ""}) {
    try {
      if (const auto event = normalize_entity(type, entity)) {
        event_account_id(*event);
        event_ts(*event);
      }
    } catch (const NormalizeError&) {
    }
  }
  return 0;
}
