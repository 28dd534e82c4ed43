// The whole HTTP surface: 19 routes (method, path pattern, handler, the action
// it authorizes). Only the router decides 404 and 405. Paths are matched
// segment by segment on the raw path, split at "/" before percent-decoding,
// so an encoded "%2F" stays inside its parameter; a trailing slash makes a
// path that matches nothing.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_message.h"
#include "api/request_body.h"

namespace mivo::server {

struct AppState;
struct RequestContext;
struct Route;

// Path parameters after percent-decoding (bytes; not yet checked as UTF-8).
struct PathParams {
  std::string tenant;
  std::string database;
  std::string collection;
  std::string job_id;
};

// What a handler receives. The body is buffered whole (within the route's
// limit) before the handler runs; `caller` is null only on unauthenticated
// routes.
struct HandlerInput {
  AppState& app;
  const Request& request;
  const PathParams& params;
  const RequestContext* caller;
  // The typed JSON body (request_body.h), extracted before the handler runs;
  // monostate on routes without one.
  const JsonBody* body = nullptr;
  // Stops once the client has gone (its connection closed, its stream reset):
  // engine work not yet started is then skipped (abandoned_response(),
  // pipeline.h). Never stops when the transport does not watch the client.
  std::stop_token gone = {};
};

using Handler = Response (*)(HandlerInput& in);

enum class BodyKind {
  kNone,  // the route reads no body; one that is sent is drained (bounded) or the connection closed
  kJson,  // a JSON body: Content-Type checked before reading, at most kMaxJsonBodyBytes
};

struct Route {
  std::string_view method;
  std::string_view pattern;       // "/v1/tenants/:tenant/..."
  std::string_view handler_name;  // "list_collections_handler"
  std::string_view action;        // passed to authorize; empty when the handler authorizes nothing
  bool authenticated;
  BodyKind body;
  bool engine_work;  // runs on the blocking pool
  Handler handler;   // null until the route's handler is built: 501 naming it
};

// Every JSON request body is limited to kMaxJsonBodyBytes (request_body.h).

// The route table, in registration order. It names every feature's handlers,
// so it is defined above them all, beside start-up (app/route_table.cc).
const std::vector<Route>& routes();

struct PathMatch {
  std::vector<const Route*> routes;  // every route of the matched path, table order
  PathParams params;
  bool authenticated() const { return routes.front()->authenticated; }
  // The route serving `method` (HEAD is served by GET), or null.
  const Route* route_for(std::string_view method) const;
  // "GET,HEAD,POST": the methods of the path, HEAD after GET.
  std::string allow_header() const;
};

// The routes whose pattern the raw path matches, or nothing (404).
std::optional<PathMatch> match_path(std::string_view raw_path);

// "%41" -> "A"; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace mivo::server
