#include "http/answers.h"

#include "http/json_documents.h"

Answer Error(unsigned status, std::string_view message) {
  return Answer{status, ErrorJson(message), {}};
}

std::vector<std::pair<const char*, const char*>> SecurityHeaders(bool ingress) {
  return {
      {"Content-Security-Policy",
       ingress ? "default-src 'self'; frame-ancestors 'self'; base-uri 'none'; "
                 "form-action 'self'"
               : "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                 "form-action 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", ingress ? "SAMEORIGIN" : "DENY"}};
}

void AddSecurityHeaders(MHD_Response* response, bool ingress) {
  for (const auto& [name, value] : SecurityHeaders(ingress)) {
    MHD_add_response_header(response, name, value);
  }
}

MHD_Result QueueAnswer(MHD_Connection* connection, bool ingress,
                       const Answer& answer, bool api) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()),
      MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  AddSecurityHeaders(response, ingress);
  MHD_add_response_header(response, "Content-Type",
                          "application/json; charset=utf-8");
  if (api) MHD_add_response_header(response, "Cache-Control", "no-store");
  for (const auto& [name, value] : answer.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

std::string RawErrorAnswer(unsigned status, std::string_view message,
                           bool ingress) {
  std::string body = ErrorJson(message);
  const char* reason = MHD_get_reason_phrase_for(status);
  std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  text += "Content-Type: application/json; charset=utf-8\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\nCache-Control: no-store\r\n";
  for (const auto& [name, value] : SecurityHeaders(ingress)) {
    text += std::string(name) + ": " + value + "\r\n";
  }
  return text + "\r\n" + body;
}
