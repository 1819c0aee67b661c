#pragma once
// What the router tells the dashboard; the dashboard server implements it.

#include "events/events.h"

namespace halvora {

class UiSink {
 public:
  virtual ~UiSink() = default;
  /// A replayed or pushed event was applied (records fills, moves the replay clock, pushes).
  virtual void note_event(const Event& event) = 0;
  /// A broker snapshot was applied: the moment of the last sync.
  virtual void note_sync() = 0;
  /// Send the current state to every open page.
  virtual void push() = 0;
  /// Forget the alert and fill lists (between replay passes).
  virtual void reset() = 0;
};

}  // namespace halvora
