#include "http/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "api/pipeline.h"
#include "base/app_state.h"
#include "base/ascii_text.h"
#include "http/blocking_pool.h"
#include "http/http1_session.h"

namespace mivo::server {

namespace {

// Fields that describe an HTTP/1.1 connection; HTTP/2 forbids them, and a
// client treats an answer carrying one as malformed.
bool is_connection_field(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
         lower_name == "transfer-encoding" || lower_name == "upgrade";
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// ---- Http2Connection ------------------------------------------------------------

struct Http2Connection::Stream {
  enum class State {
    kHead,      // header block not complete yet
    kBody,      // buffering a JSON body
    kHandler,   // the handler runs; any DATA is dropped
    kAnswered,  // an answer was submitted; any DATA is dropped
  };
  explicit Stream(int32_t stream_id) : id(stream_id) {}
  int32_t id;
  State state = State::kHead;
  Request request;
  std::unique_ptr<Admission> admission;
  size_t header_list_bytes = 0;
  bool head_method = false;
  std::string answer_body;  // what the DATA frames carry
  size_t answer_sent = 0;
  uint64_t held = 0;  // of answer_body, not framed yet; counted in the connection's answers
  std::stop_source gone;  // stopped when the stream closes while its handler runs
};

Http2Connection::Job::Job() = default;
Http2Connection::Job::~Job() = default;

struct Http2Connection::Callbacks {
  static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  // Counts the bytes of a header block as its frames arrive, so an endless
  // run of CONTINUATION frames is cut off before HPACK decodes it all.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    Http2Connection& c = self(user_data);
    if (hd->type == NGHTTP2_HEADERS) {
      c.header_block_bytes_ = hd->length;
    } else if (hd->type == NGHTTP2_CONTINUATION) {
      c.header_block_bytes_ += hd->length;
    } else {
      return 0;
    }
    if (c.header_block_bytes_ > kMaxHeaderBytes) {
      c.limit_broken_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& c = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Streams the client reset keep their handler running; a client that
    // keeps opening and resetting streams must not pile up handlers.
    if (c.handlers_in_flight_ >= kHttp2MaxHandlersInFlight) {
      c.limit_broken_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    // Over the answer budget: refuse before any of the request is kept. The
    // stream is left untracked, so its headers and DATA are dropped.
    if (!c.answers_->may_start()) {
      nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    c.streams_[frame->hd.stream_id] = std::make_unique<Stream>(frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
    Http2Connection& c = self(user_data);
    Stream* s = c.find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    // The header list size as HTTP/2 counts it: name, value and 32 per field.
    s->header_list_bytes += namelen + valuelen + 32;
    if (s->header_list_bytes > kMaxHeaderBytes) {
      c.limit_broken_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (s->state != Stream::State::kHead) return 0;  // trailers are not looked at
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->request.method = std::move(v);
    } else if (n == ":path") {
      s->request.set_target(std::move(v));
    } else if (n == ":authority") {
      s->request.headers.add("host", std::move(v));
    } else if (n.empty() || n[0] != ':') {
      s->request.headers.add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& c = self(user_data);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = c.find(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && s->state == Stream::State::kHead) {
      c.on_head_complete(*s, end_stream);
    } else if (end_stream && s->state == Stream::State::kBody) {
      c.on_body_complete(*s);
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                size_t len, void* user_data) {
    Http2Connection& c = self(user_data);
    Stream* s = c.find(stream_id);
    if (s == nullptr || s->state != Stream::State::kBody) return 0;
    std::string& body = s->request.body;
    if (body.size() + len > s->admission->body_limit) {
      // Answer now and drop what was buffered; the stream is reset once the
      // answer is out, so the client stops sending the rest.
      std::string().swap(body);
      c.respond(*s, body_too_large_response());
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& c = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    // Our answer is complete but the client is still sending its request:
    // tell it to stop (the answer stands).
    if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      c.to_reset_.push_back(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    Http2Connection& c = self(user_data);
    const auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    // A stream closes before its answer only when it is reset (by the client,
    // or by the end of the connection): nobody waits for the handler's work.
    if (it->second->state == Stream::State::kHandler) it->second->gone.request_stop();
    c.drop_held(*it->second);
    c.streams_.erase(it);
    return 0;
  }

  static ssize_t read_answer(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                             uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Http2Connection& c = self(user_data);
    Stream* s = c.find(stream_id);
    if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const size_t n = std::min(length, s->answer_body.size() - s->answer_sent);
    std::memcpy(buf, s->answer_body.data() + s->answer_sent, n);
    s->answer_sent += n;
    const uint64_t framed = std::min<uint64_t>(n, s->held);
    s->held -= framed;
    c.answers_->release(framed);
    c.answer_bytes_moved_ += framed;
    if (s->answer_sent == s->answer_body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(s->answer_body);
      s->answer_sent = 0;
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Connection::Http2Connection(AppState& app, RunHandler run_handler)
    : app_(app),
      run_handler_(std::move(run_handler)),
      answers_(std::make_shared<AnswerAccount>(
          app.http2_answers ? app.http2_answers : std::make_shared<AnswerBudget>(AnswerLimits{}))) {
  nghttp2_session_callbacks* cbs = nullptr;
  MIVO_CHECK(nghttp2_session_callbacks_new(&cbs) == 0, "nghttp2_session_callbacks_new failed");
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::on_stream_close);
  const int rv = nghttp2_session_server_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  MIVO_CHECK(rv == 0, "nghttp2_session_server_new failed");

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  MIVO_CHECK(nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0,
             "nghttp2_submit_settings failed");
  MIVO_CHECK(nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kHttp2ConnectionWindow) == 0,
             "nghttp2_session_set_local_window_size failed");
}

Http2Connection::~Http2Connection() {
  nghttp2_session_del(session_);
  // Handlers still running hold the account; what the streams held goes back now.
  for (auto& [id, s] : streams_) drop_held(*s);
}

void Http2Connection::drop_held(Stream& s) {
  answers_->release(s.held);
  answer_bytes_moved_ += s.held;
  s.held = 0;
}

Http2Connection::Stream* Http2Connection::find(int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::on_head_complete(Stream& s, bool end_stream) {
  s.head_method = s.request.is_head();
  s.admission = std::make_unique<Admission>(admit(s.request, app_));
  if (s.admission->early) {
    Response early = std::move(*s.admission->early);
    respond(s, std::move(early));
    return;
  }
  if (s.admission->route->body != BodyKind::kJson) {
    start_handler(s);  // the route reads no body: never buffer one
    return;
  }
  s.state = Stream::State::kBody;
  if (end_stream) on_body_complete(s);
}

void Http2Connection::on_body_complete(Stream& s) { start_handler(s); }

void Http2Connection::start_handler(Stream& s) {
  s.state = Stream::State::kHandler;
  auto job = std::make_shared<Job>();
  job->stream_id = s.id;
  job->request = std::move(s.request);
  job->admission = std::move(s.admission);
  job->gone = s.gone.get_token();
  ++handlers_in_flight_;
  run_handler_(std::move(job));
}

void Http2Connection::respond(Stream& s, Response response) {
  s.state = Stream::State::kAnswered;
  const std::string status = std::to_string(response.status);
  const std::string length = std::to_string(response.body.size());
  std::vector<std::string> names;
  names.reserve(response.headers.fields().size());
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.fields().size() + 2);
  static const std::string kStatus = ":status";
  static const std::string kContentLength = "content-length";
  nva.push_back(make_nv(kStatus, status));
  for (const HeaderField& f : response.headers.fields()) {
    std::string name = ascii_lower(f.name);  // HTTP/2 field names are lower case
    if (is_connection_field(name) || name == kContentLength) continue;
    names.push_back(std::move(name));
    nva.push_back(make_nv(names.back(), f.value));
  }
  nva.push_back(make_nv(kContentLength, length));
  // A HEAD answer keeps the length of the body it leaves out.
  const bool with_body = !response.body.empty() && !s.head_method;
  nghttp2_data_provider provider{};
  if (with_body) {
    s.answer_body = std::move(response.body);
    s.answer_sent = 0;
    s.held = s.answer_body.size();
    answers_->hold(s.held);
    provider.read_callback = &Callbacks::read_answer;
  }
  if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), with_body ? &provider : nullptr) != 0) {
    drop_held(s);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Connection::finish(int32_t stream_id, std::optional<Response> response, uint64_t counted) {
  // The caller's count is given back on every path; respond() counts what
  // the stream really keeps before this runs, so the total never dips.
  struct GiveBack {
    AnswerAccount& account;
    uint64_t n;
    ~GiveBack() { account.release(n); }
  } give_back{*answers_, counted};
  if (handlers_in_flight_ > 0) --handlers_in_flight_;
  if (terminated_) return;
  Stream* s = find(stream_id);
  if (s == nullptr || s->state != Stream::State::kHandler) return;  // reset by the client meanwhile
  if (response && response->abandoned) {
    // Its work was skipped although the stream is open: never an answer.
    s->state = Stream::State::kAnswered;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    return;
  }
  // The pipeline answers a handler stopped by a broken invariant with a 500
  // that closes an HTTP/1.1 connection; here only its stream is dropped.
  if (!response || response->close_connection) {
    s->state = Stream::State::kAnswered;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  respond(*s, std::move(*response));
}

void Http2Connection::refuse(int32_t stream_id) {
  if (handlers_in_flight_ > 0) --handlers_in_flight_;
  if (terminated_) return;
  Stream* s = find(stream_id);
  if (s == nullptr || s->state != Stream::State::kHandler) return;
  s->state = Stream::State::kAnswered;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
}

void Http2Connection::end_stalled() { terminate(NGHTTP2_ENHANCE_YOUR_CALM); }

void Http2Connection::abandon_handlers() {
  for (auto& [id, s] : streams_) {
    if (s->state == Stream::State::kHandler) s->gone.request_stop();
  }
}

void Http2Connection::terminate(uint32_t error_code) {
  if (terminated_) return;
  terminated_ = true;
  abandon_handlers();  // their answers would be dropped (see finish())
  nghttp2_session_terminate_session(session_, error_code);
}

bool Http2Connection::receive(std::string_view bytes) {
  if (terminated_) return false;
  const ssize_t rv =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    terminate(limit_broken_ || rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return !done();
}

bool Http2Connection::take_output(std::string& out, size_t max) {
  for (;;) {
    for (const int32_t id : to_reset_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    to_reset_.clear();
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0 && to_reset_.empty()) return true;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (out.size() >= max && to_reset_.empty()) return true;
  }
}

bool Http2Connection::done() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}


// ---- the socket side ------------------------------------------------------------

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;
// After this side has ended the connection, what the client still sends is
// read and dropped for a while, so that closing with unread bytes does not
// reset the connection before the client has read our last frames.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kMaxLingerBytes = 4 * kMaxJsonBodyBytes;

// Everything here runs on the connection's executor (one thread): the read loop, the write
// chain (one async_write at a time, restarted while frames are pending) and
// the completions of handlers that ran on the blocking pool.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(beast::tcp_stream stream, std::shared_ptr<AppState> app,
               std::shared_ptr<ConnectionTable::Entry> entry)
      : stream_(std::move(stream)),
        app_(std::move(app)),
        entry_(std::move(entry)),
        conn_(*app_, [this](std::shared_ptr<Http2Connection::Job> job) { ready_.push_back(std::move(job)); }),
        linger_(stream_.get_executor()),
        stall_(stream_.get_executor()),
        read_buffer_(kReadChunk) {}

  net::awaitable<void> run(beast::flat_buffer first) {
    auto self = shared_from_this();
    const auto d = first.data();
    on_bytes({static_cast<const char*>(d.data()), d.size()});
    boost::system::error_code ec;
    size_t lingered = 0;
    {
      const AttachedSocket attached(*entry_, stream_.socket());
      for (;;) {
        update_idle();
        const size_t n = co_await stream_.async_read_some(net::buffer(read_buffer_), into(ec));
        entry_->set_idle(false);
        if (ec) break;
        if (closing_) {
          lingered += n;
          if (lingered > kMaxLingerBytes) break;
          continue;
        }
        on_bytes({read_buffer_.data(), n});
      }
    }
    read_done_ = true;
    linger_.cancel();
    // The stall bound still runs: a client that shut down its sending side
    // may keep the socket open without reading, and a write stuck behind it
    // would otherwise hold its answers for good. It is cancelled on close.
    conn_.abandon_handlers();  // nothing more can reach the client
    maybe_close();
  }

 private:
  // Idle: closing the connection now loses no request and no answer. Set
  // before each read and whenever a write chain ends.
  void update_idle() {
    if (!read_done_) entry_->set_idle(!closing_ && !writing_ && conn_.idle());
  }

  void on_bytes(std::string_view bytes) {
    if (!conn_.receive(bytes)) closing_ = true;
    start_handlers();
    flush();
  }

  // Handlers the bytes just read asked for. Those without engine work run
  // here at once (their answers go out with the same write); the others go to
  // the blocking pool and come back to the connection's thread when done.
  // Each job asks the answer budget right before its handler runs, on the
  // thread that runs it, and counts its answer there at once, so that jobs
  // queued behind it see what it holds.
  void start_handlers() {
    auto jobs = std::move(ready_);
    ready_.clear();
    for (auto& job : jobs) {
      if (job->admission->engine_work() && app_->blocking) {
        net::post(app_->blocking->pool(), [self = shared_from_this(), job]() {
          AnswerAccount& answers = *self->conn_.answers();
          if (!answers.may_start()) {
            net::post(self->stream_.get_executor(), [self, job]() {
              self->conn_.refuse(job->stream_id);
              self->flush();
            });
            return;
          }
          std::optional<Response> answer = run_handler(*job, *self->app_);
          const uint64_t counted = answer ? answer->body.size() : 0;
          answers.hold(counted);
          net::post(self->stream_.get_executor(), [self, job, counted, answer = std::move(answer)]() mutable {
            self->conn_.finish(job->stream_id, std::move(answer), counted);
            self->flush();
          });
        });
      } else if (!conn_.answers()->may_start()) {
        conn_.refuse(job->stream_id);
      } else {
        conn_.finish(job->stream_id, run_handler(*job, *app_));
      }
    }
  }

  // Nothing when the handler failed on something it could not turn into an
  // answer: the stream is then reset with INTERNAL_ERROR.
  static std::optional<Response> run_handler(const Http2Connection::Job& job, AppState& app) {
    try {
      return handle(*job.admission, job.request, app, job.gone);
    } catch (...) {
      return std::nullopt;
    }
  }

  // Starts writing what the connection has to send, unless a write is
  // already under way (its completion calls back here).
  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    if (!conn_.take_output(out_, kWriteChunk)) {
      close_now();
      return;
    }
    watch_stall();
    if (out_.empty()) {
      update_idle();
      maybe_close();
      return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this()](boost::system::error_code ec, size_t) {
                       self->writing_ = false;
                       if (ec) {
                         self->close_now();
                         return;
                       }
                       self->flush();
                     });
  }

  // Ends the connection once nothing is left to do: the protocol is done
  // (GOAWAY both ways, or ours after a fatal error), or the client has
  // stopped sending and every handler has answered.
  void maybe_close() {
    if (closed_ || writing_) return;
    if (!conn_.done() && !(read_done_ && conn_.handlers_in_flight() == 0)) return;
    conn_.abandon_handlers();  // no answer follows the last frame
    closed_ = true;
    closing_ = true;
    stall_.cancel();
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (read_done_) {
      stream_.socket().close(ignored);
      return;
    }
    linger_.expires_after(kLinger);
    linger_.async_wait([self = shared_from_this()](boost::system::error_code) {
      boost::system::error_code ignored2;
      self->stream_.socket().close(ignored2);  // ends the read loop
    });
  }

  // While the connection holds answers, checks once per stall bound that
  // some of them moved; when none did for a whole bound, the client is not
  // taking its answers (window closed, or the socket not read) and the
  // connection ends, giving back what it holds.
  void watch_stall() {
    if (stall_armed_ || closed_ || conn_.answers()->held() == 0) return;
    stall_armed_ = true;
    stall_mark_ = conn_.answer_bytes_moved();
    stall_.expires_after(conn_.answers()->limits().stall);
    stall_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      self->stall_armed_ = false;
      if (ec || self->closed_) return;
      if (self->conn_.answers()->held() > 0 && self->conn_.answer_bytes_moved() == self->stall_mark_) {
        self->end_stalled();
        return;
      }
      self->watch_stall();
    });
  }

  // The GOAWAY is not flow-controlled, so it goes out unless the socket
  // itself is stuck behind an unfinished write; then the socket is closed.
  void end_stalled() {
    closing_ = true;
    if (writing_) {
      close_now();
      return;
    }
    conn_.end_stalled();
    flush();
  }

  void close_now() {
    conn_.abandon_handlers();
    closed_ = true;
    closing_ = true;
    stall_.cancel();
    boost::system::error_code ignored;
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<AppState> app_;
  std::shared_ptr<ConnectionTable::Entry> entry_;
  Http2Connection conn_;
  std::vector<std::shared_ptr<Http2Connection::Job>> ready_;
  net::steady_timer linger_;
  net::steady_timer stall_;
  uint64_t stall_mark_ = 0;  // answer_bytes_moved() when the stall timer was armed
  bool stall_armed_ = false;
  std::vector<char> read_buffer_;
  std::string out_;
  bool writing_ = false;
  bool closing_ = false;  // this side ended the connection: read only to drop
  bool closed_ = false;   // the send side is shut down
  bool read_done_ = false;
};

}  // namespace

net::awaitable<void> run_http2_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                       std::shared_ptr<AppState> app,
                                       std::shared_ptr<ConnectionTable::Entry> entry) {
  // Answers of one connection go out as their handlers finish, often one
  // small write after another; without this, Nagle's algorithm holds each
  // behind the acknowledgement of the one before.
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Http2Session>(std::move(stream), std::move(app), std::move(entry));
  co_await session->run(std::move(buffer));
}

}  // namespace mivo::server
