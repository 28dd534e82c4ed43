// Deep and wide JSON bodies within the 2 MiB limit, over loopback against the
// built server, on every route that reads a body: a million nested arrays or
// objects (in an unknown member, in metadata, in a filter), a hundred thousand
// members or rows, a 2 MiB string. Faults caught: a reader, filter or metadata
// writer that recurses once per level and overflows its thread's stack (the
// process dies), and one that answers 500 to a client's bytes. Every answer
// must be a client error or a success, and /healthz must answer afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/request_body.h"
#include "server_process.h"
#include "test_support.h"

namespace mivo::server {
namespace {

using test::HttpConn;
using test::ServerProcess;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `depth` levels of `open` ... `close` around `inner`.
std::string nest(std::string_view open, std::string_view inner, std::string_view close, size_t depth) {
  return repeat(open, depth) + std::string(inner) + repeat(close, depth);
}

class HostileBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_port();
    server_ = std::make_unique<ServerProcess>(
        dir_.path(), ServerProcess::Env{{"MV_LOCAL_ROOT", "data"}, {"MV_SERVER_ADDR", test::addr_of(port_)}});
    ASSERT_TRUE(server_->wait_ready(port_)) << server_->err();
  }

  int post(const std::string& target, const std::string& body) {
    HttpConn c(port_);
    const std::string req = "POST " + target +
                            " HTTP/1.1\r\nHost: x\r\nAuthorization: ApiKey mivodev\r\n"
                            "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!c.send(req)) return 0;
    auto r = c.read_response(false, 60000);
    return r ? r->status : 0;
  }

  int healthz() {
    HttpConn c(port_);
    if (!c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
    auto r = c.read_response();
    return r ? r->status : 0;
  }

  test::ScratchDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(HostileBodies, DeepAndWideBodiesGetAClientAnswer) {
  const std::string p = "/v1/tenants/dev/databases/db/collections";
  ASSERT_EQ(post(p, R"({"name":"c","dimension":2,"bits":4})"), 201);
  // Most levels a body of the limit can hold: 2 bytes a level.
  const size_t deep = kMaxJsonBodyBytes / 2 - 64;
  const size_t wide = 100000;
  const std::string rows_ids = "[" + repeat(R"("x",)", wide) + R"("y"])";
  std::string rows_vectors = "[" + repeat("[1,2],", wide) + "[1,2]]";
  struct Case {
    const char* name;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"deep arrays in an unknown member", p, R"({"name":"d","dimension":2,"bits":4,"x":)" + nest("[", "", "]", deep) + "}"},
      {"deep objects in an unknown member", p,
       R"({"name":"d","dimension":2,"bits":4,"x":)" + nest(R"({"a":)", "1", "}", deep / 3) + "}"},
      {"deep arrays as the whole body", p, nest("[", "", "]", deep)},
      {"unclosed depth", p, repeat("[", kMaxJsonBodyBytes - 16)},
      {"wide object", p, "{" + repeat(R"("k":1,)", wide) + R"("name":"w","dimension":2,"bits":4})"},
      {"long string", p, R"({"name":")" + std::string(kMaxJsonBodyBytes - 64, 'n') + R"(","dimension":2,"bits":4})"},
      {"deep metadata", p + "/c/add",
       R"({"ids":["a"],"embeddings":[[1,2]],"metadatas":[{"m":)" + nest(R"({"a":)", "1", "}", deep / 3) + "}]}"},
      {"deep metadata array", p + "/c/upsert",
       R"({"ids":["a"],"embeddings":[[1,2]],"metadatas":[{"m":)" + nest("[", "1", "]", deep) + "}]}"},
      {"wide add", p + "/c/add", R"({"ids":)" + rows_ids + R"(,"embeddings":)" + rows_vectors + "}"},
      {"deep filter", p + "/c/query",
       R"({"query_embeddings":[[1,2]],"top_k":1,"filter":)" + nest(R"({"$and":[)", R"({"k":1})", "]}", deep / 10) + "}"},
      {"deep filter on get", p + "/c/get", R"({"filter":)" + nest(R"({"$or":[)", R"({"k":1})", "]}", deep / 10) + "}"},
      {"deep filter on delete", p + "/c/delete",
       R"({"filter":)" + nest(R"({"$not":)", R"({"k":1})", "}", deep / 10) + "}"},
      {"wide filter", p + "/c/query",
       R"({"query_embeddings":[[1,2]],"top_k":1,"filter":{"$or":[)" + repeat(R"({"k":1},)", wide) + R"({"k":2}]}})"},
      {"many queries", p + "/c/query", R"({"query_embeddings":)" + rows_vectors + R"(,"top_k":1})"},
      {"deep job body", p + "/c/snapshot", R"({"snapshot_name":"s","x":)" + nest("[", "", "]", deep) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), kMaxJsonBodyBytes);
    const int status = post(c.target, c.body);
    EXPECT_NE(status, 0) << "no answer: " << server_->err();
    EXPECT_NE(status, 500);
    EXPECT_LT(status, 600);
    ASSERT_EQ(healthz(), 200) << server_->err();
  }
}

}  // namespace
}  // namespace mivo::server
