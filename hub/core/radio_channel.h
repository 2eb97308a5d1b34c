#pragma once

#include <functional>
#include <string>
#include <vector>

// A radio of the hub's own that sends X10 RF in place of lampsrv's CM17A,
// one message a frame, and says when each went out: the ESPHome radio
// (mqtt/esphome_radio) carries it, and a test can answer in its place.
class RadioChannel {
 public:
  virtual ~RadioChannel() = default;

  // Hands the radio one frame as its raw code (RfCodeOf); `sent` runs from
  // the loop once the radio says it sent this message. One message is
  // awaited at a time: another Send, or Forget(), drops the last one's
  // `sent`, and its answer is ignored when it comes.
  virtual void Send(const std::vector<int>& code,
                    std::function<void()> sent) = 0;
  virtual void Forget() = 0;
  // "" while the radio takes frames, else why not ("the ESPHome radio
  // x10radio is offline").
  virtual std::string unavailable() const = 0;
  // The radio in a sentence: "the ESPHome radio x10radio".
  virtual std::string name() const = 0;
  // `changed` runs from the loop whenever unavailable() changes; nullptr
  // stops that.
  virtual void OnAvailabilityChanged(std::function<void()> changed) = 0;
};
