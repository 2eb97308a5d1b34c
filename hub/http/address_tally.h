#pragma once

#include <map>
#include <string>

#include "base/event_loop.h"

// Counts events of one kind per client address (as PeerKey counts it)
// over a minute: the first is logged at once, the rest in one line when
// the minute is over. Past 1,024 addresses in a minute, every further
// address is counted in one shared entry: a flood from many addresses is
// slowed and logged still, in bounded memory.
class AddressTally {
 public:
  AddressTally(EventLoop& loop, std::string what);
  ~AddressTally();
  AddressTally(const AddressTally&) = delete;
  AddressTally& operator=(const AddressTally&) = delete;

  // Counts one; returns how many from `address` (or, past the bound, from
  // all the addresses counted together) in this minute so far.
  int Count(const std::string& address);

 private:
  struct Entry {
    int count = 0;
    EventLoop::TimerId timer = 0;
  };
  void Flush(const std::string& key);

  EventLoop& loop_;
  std::string what_;
  std::map<std::string, Entry> entries_;
};
