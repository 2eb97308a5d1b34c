#pragma once

#include <microhttpd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/event_loop.h"
#include "core/hub.h"
#include "http/address_tally.h"
#include "http/answers.h"
#include "http/event_streams.h"
#include "http/http_settings.h"
#include "http/microhttpd_loop.h"
#include "http/routes.h"

// The requests of both listeners, as libmicrohttpd hands them over: the
// header checks (sizes, a body length given twice, Host and Origin, the
// token, the route and method, the body's type), the page and its assets,
// the pages document, the event streams' opening, and the commands handed
// to the hub, whose refusals map to HTTP in one table. docs/hub.md
// describes the protocol.
class JsonApi {
 public:
  // One listener as the API sees it.
  struct Site {
    JsonApi* api = nullptr;
    bool ingress = false;  // Home Assistant's: no token, any Host
    MicrohttpdLoop* mhd = nullptr;
    EventStreams* streams = nullptr;
  };

  JsonApi(EventLoop& loop, Hub& hub, const HttpSettings& options);
  ~JsonApi();
  JsonApi(const JsonApi&) = delete;
  JsonApi& operator=(const JsonApi&) = delete;

  // The callbacks that libmicrohttpd calls for `site`'s requests.
  static MicrohttpdLoop::RequestHooks HooksFor(Site* site);

  // The pages document, rendered once per change (building it is most of
  // a request's cost); Changed() whenever the hub's view changes.
  const std::string& PagesDocument();
  void Changed() { pages_document_.reset(); }

  // Answers every request still waiting for the hub (the server stops).
  void AnswerWaitingRequests();

 private:
  // One HTTP request's state, behind libmicrohttpd's per-request pointer.
  // It is made when the request line has arrived.
  struct Request {
    std::uint64_t id = 0;
    Site* site = nullptr;
    MHD_Connection* connection = nullptr;
    std::size_t uri_bytes = 0;
    bool started = false;             // the handler has seen the header
    bool last_on_connection = false;  // its answer closes the connection
    Route route{Route::Kind::kNoApi, "", ""};
    std::string body;
    std::size_t discarded = 0;      // body bytes past kMaxBodyBytes
    bool submitted = false;         // handed to the hub
    bool suspended = false;         // waiting for the hub's outcome
    bool delay_refusal = false;     // a token failure, answered late
    std::optional<Answer> refused;  // from the headers alone
    std::optional<Answer> answer;
    EventLoop::TimerId delay_timer = 0;
  };

  static void* RequestLineArrived(void* cls, const char* uri,
                                  MHD_Connection* connection);
  static MHD_Result HandleThunk(void* cls, MHD_Connection* connection,
                                const char* url, const char* method,
                                const char* version, const char* upload_data,
                                std::size_t* upload_data_size,
                                void** request_slot);
  static void Completed(void* cls, MHD_Connection* connection,
                        void** request_slot, MHD_RequestTerminationCode code);

  Request* NewRequest(Site* site, MHD_Connection* connection, const char* uri);
  MHD_Result Handle(MHD_Connection* connection, const char* url,
                    const char* method, const char* upload_data,
                    std::size_t* upload_data_size, Request* request);
  MHD_Result HandleHeader(MHD_Connection* connection, const char* url,
                          const char* method, Request* request);
  MHD_Result TakeBody(const char* upload_data, std::size_t* upload_data_size,
                      Request* request);
  std::optional<Answer> CheckFraming(MHD_Connection* connection,
                                     const Request* request);
  std::optional<Answer> CheckHeaders(MHD_Connection* connection,
                                     const char* url, const char* method,
                                     Request* request);
  std::optional<Answer> CheckToken(MHD_Connection* connection,
                                   Request* request);
  MHD_Result QueueRefusal(MHD_Connection* connection, Request* request,
                          bool api);
  MHD_Result AnswerRead(MHD_Connection* connection, const char* url,
                        Request* request);
  MHD_Result AnswerAsset(MHD_Connection* connection, const char* url,
                         const Request* request);
  MHD_Result OpenStream(MHD_Connection* connection, Request* request);
  MHD_Result Submit(MHD_Connection* connection, Request* request);
  std::optional<Answer> SubmitUnit(Request* request);
  std::optional<Answer> SubmitHouse(Request* request);
  Answer UnitAnswer(UnitCode code, unsigned status);
  Answer HouseAnswer(HouseCode house, unsigned status);
  void Finish(std::uint64_t id, Answer answer);
  void Suspend(Request* request);
  MHD_Result Respond(MHD_Connection* connection, const Request* request,
                     const Answer& answer, bool api = true);

  EventLoop& loop_;
  Hub& hub_;
  HttpSettings options_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Request*> requests_;
  std::optional<std::string> pages_document_;
  long pages_rf_ignored_ = 0;  // the count in pages_document_
  AddressTally token_failures_;
  // The hub's callbacks may outlive the API; they check this token first.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// A command's end as the answer to its POST: sent (`after`, the state
// after it), not sent (503 with the hub's words), or unknown (`after` as
// 202: it may have gone out).
Answer OutcomeAnswer(const CommandOutcome& outcome, Answer after);
// The hub's refusal of a command as its HTTP answer.
Answer RefusalAnswer(const Hub::Submitted& submitted);
