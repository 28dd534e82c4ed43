// Pieces shared by the soak and kill tests: a client of the running server
// over HTTP/1.1 or HTTP/2 (one request at a time, reconnecting after a lost
// connection), and the model of acknowledged writes each writer keeps for its
// own ids, which the end check compares with what get returns.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "server/http2_client_test.h"
#include "server/server_process.h"

namespace mivo::test {

struct Answer {
  int status = 0;
  std::string body;
};

// One connection to the server; call() gives nothing when no answer arrived
// (the connection broke or the time ran out), and the next call reconnects.
class ServerClient {
 public:
  ServerClient(int port, bool http2) : port_(port), http2_(http2) {}
  ~ServerClient() { drop(); }
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  bool http2() const { return http2_; }

  std::optional<Answer> call(const std::string& method, const std::string& target,
                             const std::optional<std::string>& body = std::nullopt, int timeout_ms = 60'000) {
    std::optional<Answer> a = http2_ ? call_h2(method, target, body, timeout_ms) : call_h1(method, target, body, timeout_ms);
    if (!a) drop();
    return a;
  }

 private:
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    h2_.reset();
    pending_.clear();
  }
  bool connect() {
    if (fd_ >= 0) return true;
    fd_ = server::testing::connect_loopback(static_cast<uint16_t>(port_));
    if (fd_ >= 0 && http2_) h2_ = std::make_unique<server::testing::H2Client>();
    return fd_ >= 0;
  }

  std::optional<Answer> call_h1(const std::string& method, const std::string& target,
                                const std::optional<std::string>& body, int timeout_ms) {
    if (!connect()) return std::nullopt;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n";
    if (body) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n";
    if (body) req += *body;
    if (!server::testing::send_all(fd_, req)) return std::nullopt;
    std::optional<server::testing::H1Answer> a = server::testing::read_h1_answer(fd_, pending_, false, timeout_ms);
    if (!a) return std::nullopt;
    if (a->header("connection") == "close") drop();
    return Answer{a->status, std::move(a->body)};
  }

  std::optional<Answer> call_h2(const std::string& method, const std::string& target,
                                const std::optional<std::string>& body, int timeout_ms) {
    if (!connect()) return std::nullopt;
    server::testing::H2Client::Headers headers = {{"authorization", "ApiKey mivodev"}};
    if (body) headers.emplace_back("content-type", "application/json");
    const int32_t id = h2_->submit(method, target, headers, body);
    if (id <= 0) return std::nullopt;
    const server::testing::H2Answer& a = h2_->answers[id];
    const bool done = server::testing::h2_exchange(
        fd_, *h2_, [&] { return a.complete || a.closed || a.reset_by_server != server::testing::kNoReset; },
        timeout_ms);
    if (!done || !a.complete) return std::nullopt;
    Answer out{a.status, a.body};
    h2_->answers.erase(id);
    return out;
  }

  int port_;
  bool http2_;
  int fd_ = -1;
  std::unique_ptr<server::testing::H2Client> h2_;
  std::string pending_;
};

// What one writer knows of its own ids in one collection: acknowledged
// present, acknowledged deleted, or unknown (the answer never came, so the
// write may or may not have happened).
struct WriterModel {
  std::set<std::string> present;
  std::set<std::string> deleted;
  std::set<std::string> unknown;

  void acknowledge_add(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      present.insert(id);
      deleted.erase(id);
    }
  }
  void acknowledge_delete(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      present.erase(id);
      deleted.insert(id);
    }
  }
  void lose(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      present.erase(id);
      deleted.erase(id);
      unknown.insert(id);
    }
  }
};

inline std::string json_ids(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
  return out + "]";
}

inline std::string json_vector(std::mt19937_64& rng, int dim) {
  std::uniform_real_distribution<double> u(-1, 1);
  std::string out = "[";
  for (int i = 0; i < dim; ++i) out += (i ? "," : "") + std::to_string(u(rng));
  return out + "]";
}

// The add body of new rows with metadata {"w": writer}.
inline std::string add_body(const std::vector<std::string>& ids, int writer, int dim, std::mt19937_64& rng) {
  std::string vectors = "[", metadatas = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    vectors += (i ? "," : "") + json_vector(rng, dim);
    metadatas += std::string(i ? "," : "") + "{\"w\":" + std::to_string(writer) + "}";
  }
  return "{\"ids\":" + json_ids(ids) + ",\"embeddings\":" + vectors + "],\"metadatas\":" + metadatas + "]}";
}

// The ids a get answer lists ("ids":[...] of the answer body).
inline std::set<std::string> ids_in_answer(const std::string& body) {
  std::set<std::string> out;
  const size_t start = body.find("\"ids\":[");
  if (start == std::string::npos) return out;
  size_t pos = start + 7;
  while (pos < body.size() && body[pos] != ']') {
    const size_t open = body.find('"', pos);
    const size_t close = body.find('"', open + 1);
    if (open == std::string::npos || close == std::string::npos) break;
    out.insert(body.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return out;
}

// Compares a writer's model of one collection with what get by those ids
// returns: every acknowledged present id is there, no acknowledged deleted one.
inline void expect_model_matches(ServerClient& client, const std::string& collection_path, const WriterModel& m,
                                 const std::string& what) {
  std::vector<std::string> asked(m.present.begin(), m.present.end());
  asked.insert(asked.end(), m.deleted.begin(), m.deleted.end());
  for (size_t from = 0; from < asked.size(); from += 500) {
    const std::vector<std::string> part(asked.begin() + static_cast<std::ptrdiff_t>(from),
                                        asked.begin() + static_cast<std::ptrdiff_t>(std::min(asked.size(), from + 500)));
    std::optional<Answer> a = client.call("POST", collection_path + "/get", "{\"ids\":" + json_ids(part) + "}");
    ASSERT_TRUE(a.has_value()) << what;
    ASSERT_EQ(a->status, 200) << what << " " << a->body;
    const std::set<std::string> got = ids_in_answer(a->body);
    for (const std::string& id : part) {
      if (m.present.count(id)) {
        EXPECT_TRUE(got.count(id)) << what << ": acknowledged write of " << id << " is missing";
      } else {
        EXPECT_FALSE(got.count(id)) << what << ": acknowledged delete of " << id << " came back";
      }
    }
  }
}

}  // namespace mivo::test
