// The stand-in's rules: what each request that reaches it gets, whichever
// face it came through.

#include "fake_lampsrv.h"

void FakeLampsrv::Script(std::string request, Answer answer) {
  script_.emplace_back(std::move(request), std::move(answer));
}

void FakeLampsrv::Opened() {
  if (++open_ > most_open) most_open = open_;
}

FakeLampsrv::Verdict FakeLampsrv::Take(const std::string& request) {
  requests.push_back(request);
  bool is_status = request == "STATUS";
  bool is_load = request.compare(0, 3, "LOA") == 0;
  if (is_status) ++statuses;
  if (heard) heard(request);
  Answer how = Decide(request);
  Verdict verdict{how.kind, how.delay,
                  how.kind == Answer::Kind::kText ? how.text : request};
  if (how.kind == Answer::Kind::kEcho && is_load) {
    verdict.text = listing;
  } else if (how.kind == Answer::Kind::kEcho && is_status && knows_status) {
    verdict.text = !status.empty()
                       ? status
                       : std::string(frame_sent_ ? "OK last frame sent"
                                                 : "OK no frame sent yet") +
                             (started.empty() ? "" : "; started " + started) +
                             "\n";
  }
  // lampsrv's port saw a frame: the command was taken and not refused.
  if (!is_status && !is_load && how.kind != Answer::Kind::kHang &&
      how.kind != Answer::Kind::kRefuse) {
    frame_sent_ = true;
  }
  return verdict;
}

// A script's answer first, then the test's function, then the settings.
FakeLampsrv::Answer FakeLampsrv::Decide(const std::string& request) {
  for (auto entry = script_.begin(); entry != script_.end(); ++entry) {
    if (entry->first != request) continue;
    Answer scripted = std::move(entry->second);
    script_.erase(entry);
    return scripted;
  }
  return answer ? answer(request) : BySettings(request);
}

FakeLampsrv::Answer FakeLampsrv::BySettings(const std::string& request) const {
  Answer how;
  bool is_status = request == "STATUS";
  if (drop) {
    how.kind = Answer::Kind::kDrop;
  } else if (silent && !is_status && request.compare(0, 3, "LOA") != 0) {
    how.kind = Answer::Kind::kHang;
  } else if (!is_status) {
    how.delay = delay;
  }
  return how;
}
