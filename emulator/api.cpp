// The storage REST API under /api/v4.3.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "server.h"

namespace hvemu {
namespace {

// The cap on JSON request bodies read by JsonBody; anything larger is refused with 413 without
// being parsed.
constexpr size_t kMaxJsonBody = 1 << 20;
const std::string kBase = "/api/v4.3";

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
using StreamHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

// Reads and drops a streamed body that will not be used, so the connection stays usable.
void Drain(const httplib::ContentReader& reader) {
  int64_t n = 0;
  reader([&n](const char*, size_t len) {
    n += static_cast<int64_t>(len);
    return true;
  });
  // The drained size still reaches the journal entry as its bodySize.
  Current().streamedBytes = n;
}

// Shared gate of every API call: the bearer token, then an injected failure.
bool Admit(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto token = BearerOf(req);
  // The expiry fault is applied before the validity check, so this same request is already refused
  // with 401.
  if (auto& f = Current().fault; token && f && f->expireToken) {
    // A random fault expires only a token that has been in use a while: a
    // service does not refuse a token it handed out a moment ago.
    if (f->chaos.empty() || ctx.tokens.AgeMs(*token) > 1000) ctx.tokens.Expire(*token);
  }
  // A missing or unknown token gets a 401 with the challenge header, whatever fault was drawn.
  if (!token || !ctx.tokens.Valid(*token)) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    Reply(res, 401, "invalid, revoked or expired token\n");
    return false;
  }
  // A status fault replaces the reply only once the token has passed, so a request with a bad
  // token still sees 401.
  auto& fault = Current().fault;
  if (fault && fault->status != 0) {
    Reply(res, fault->status, fault->body, fault->contentType);
    return false;
  }
  // A return of false means the reply is already written and the handler must not run.
  return true;
}

// Gates a handler with Admit. JSON parse and type errors thrown by the handler become a 400; other
// exceptions pass through.
Handler Api(Context& ctx, Handler fn) {
  return [&ctx, fn](const httplib::Request& req, httplib::Response& res) {
    if (!Admit(ctx, req, res)) return;
    try {
      fn(req, res);
    } catch (const nlohmann::json::exception& e) {
      Reply(res, 400, std::string("bad request body: ") + e.what() + "\n");
    }
  };
}

StreamHandler ApiStream(Context& ctx, StreamHandler fn) {
  return [&ctx, fn](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    // A refused streaming request still has its body drained, so its connection can carry the next
    // request.
    if (!Admit(ctx, req, res)) return Drain(reader);
    fn(req, res, reader);
  };
}

// Parses without exceptions: invalid JSON and valid JSON that is not an object, such as an array,
// both give 400.
Res<nlohmann::json> JsonBody(const httplib::Request& req) {
  if (req.body.size() > kMaxJsonBody) return std::unexpected(Fail{413, "request body too large"});
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(Fail{400, "request body is not a JSON object"});
  return j;
}

// Returns the first listed key that holds a string, so both spellings of a field are accepted; a
// missing key or a non-string value gives "".
std::string Str(const nlohmann::json& j, std::initializer_list<const char*> keys) {
  for (auto k : keys)
    if (j.contains(k) && j[k].is_string()) return j[k].get<std::string>();
  return "";
}

// Accepts only a whole decimal number: "" and "12a" give nullopt, while "-5" parses, so callers
// check signs themselves.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}


// Reports the bytes held as an inclusive range: 1048576 bytes received give "bytes=0-1048575".
// Nothing received gives no header, and the dropRangeHeader fault suppresses the header.
void SetReceivedRange(httplib::Response& res, int64_t received) {
  if (received > 0 && !(Current().fault && Current().fault->dropRangeHeader))
    res.set_header("Range", "bytes=0-" + std::to_string(received - 1));
}

// A reply whose connection breaks: the client sees the headers and then a cut.
void BreakConnection(httplib::Response& res) {
  // The reply declares one byte and then the provider fails, so the client gets the headers and
  // then a broken connection.
  res.status = 500;
  res.set_content_provider(
      1, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
}

std::optional<Clock::time_point> OptionalTime(const std::string& s) { return ParseTime(s); }

}  // namespace

std::optional<ContentRange> ParseContentRange(const std::string& h) {
  if (h.rfind("bytes ", 0) != 0) return std::nullopt;
  std::string_view v(h);
  v.remove_prefix(6);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto total = ParseInt(v.substr(slash + 1));
  if (!total || *total < 0) return std::nullopt;
  ContentRange cr;
  cr.total = *total;
  auto range = v.substr(0, slash);
  if (range == "*") {
    cr.probe = true;
    return cr;
  }
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = ParseInt(range.substr(0, dash)), b = ParseInt(range.substr(dash + 1));
  // Negative starts and inverted ranges are rejected here, but a last byte at or past the total is
  // not; the PUT handler checks that.
  if (!a || !b || *a < 0 || *b < *a) return std::nullopt;
  cr.first = *a;
  cr.last = *b;
  return cr;
}

void SetUpApi(httplib::Server& svr, Context& ctx) {
  auto& store = ctx.store;

  // Root folders are the folders directly under the root item, sorted by name; files at that level
  // are left out.
  svr.Get(kBase + "/settings/rootfolders", Api(ctx, [&store](const httplib::Request&, httplib::Response& res) {
            auto list = store.List(store.RootItem().id);
            if (!list) return ReplyFail(res, list.error());
            std::sort(list->begin(), list->end(), [](auto& a, auto& b) { return LessByName(a.name, b.name); });
            auto out = nlohmann::ordered_json::array();
            for (auto& item : *list) {
              if (!item.folder) continue;
              nlohmann::ordered_json f;
              f["id"] = item.id;
              f["name"] = item.name;
              f["type"] = "folder";
              out.push_back(f);
            }
            ReplyJson(res, 200, out);
          }));

  // Shared by the path and id listing routes; it answers one page of a folder's children.
  auto listing = [&store](const httplib::Request& req, httplib::Response& res, const Item& folder) {
    if (!folder.folder) return Reply(res, 400, "not a folder\n");
    auto index = ParseInt(req.has_param("pageIndex") ? req.get_param_value("pageIndex") : "0");
    auto size = ParseInt(req.has_param("pageSize") ? req.get_param_value("pageSize") : "1000");
    // The defaults are page 0 with 1,000 entries. A negative index, or a page size outside 1 to
    // 10,000, is a 400.
    if (!index || !size || *index < 0 || *size < 1 || *size > 10000)
      return Reply(res, 400, "pageIndex must be 0 or more and pageSize 1 to 10000\n");
    auto sort = req.has_param("sortExpression") ? req.get_param_value("sortExpression") : "name asc";
    bool desc = false;
    // Only sorting by name is supported, compared case-insensitively; an empty sortExpression
    // means ascending.
    if (EqualsFold(sort, "name desc")) desc = true;
    else if (!EqualsFold(sort, "name asc") && !sort.empty()) return Reply(res, 400, "unsupported sortExpression\n");
    auto list = store.List(folder.id);
    if (!list) return ReplyFail(res, list.error());
    std::sort(list->begin(), list->end(), [desc](auto& a, auto& b) {
      return desc ? LessByName(b.name, a.name) : LessByName(a.name, b.name);
    });
    nlohmann::ordered_json out;
    out["files"] = nlohmann::ordered_json::array();
    // Example: pageIndex 2 with pageSize 100 gives children 200 to 299. A page past the end has no
    // files but still reports totalCount.
    int64_t from = *index * *size;
    for (int64_t i = from; i < static_cast<int64_t>(list->size()) && i < from + *size; ++i)
      out["files"].push_back(ItemJson((*list)[i]));
    out["pageIndex"] = *index;
    out["pageSize"] = *size;
    out["totalCount"] = list->size();
    ReplyJson(res, 200, out);
  };

  svr.Get(kBase + "/files/contents", Api(ctx, [&store, listing](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_param("path")) return Reply(res, 400, "path is required\n");
            auto folder = store.ByPath(req.get_param_value("path"));
            if (!folder) return ReplyFail(res, folder.error());
            listing(req, res, *folder);
          }));

  svr.Get(kBase + R"(/files/([^/]+)/contents)",
          Api(ctx, [&store, listing](const httplib::Request& req, httplib::Response& res) {
            auto folder = store.ById(req.matches[1]);
            if (!folder) return ReplyFail(res, folder.error());
            listing(req, res, *folder);
          }));

  svr.Get(kBase + R"(/files/([^/]+)/size)", Api(ctx, [&store](const httplib::Request& req, httplib::Response& res) {
            auto size = store.SizeOf(req.matches[1]);
            if (!size) return ReplyFail(res, size.error());
            // The size is sent as a bare JSON number, not an object.
            Reply(res, 200, std::to_string(*size), "application/json");
          }));

  svr.Get(kBase + "/account/storage", Api(ctx, [&ctx](const httplib::Request&, httplib::Response& res) {
            int64_t used = ctx.store.Used();
            nlohmann::ordered_json j;
            j["size"] = ctx.opts.quota;
            // available stops at 0 when usage exceeds the quota.
            j["available"] = std::max<int64_t>(0, ctx.opts.quota - used);
            j["used"] = used;
            ReplyJson(res, 200, j);
          }));

  svr.Get(kBase + "/files", Api(ctx, [&store](const httplib::Request& req, httplib::Response& res) {
            if (!req.has_param("path")) return Reply(res, 400, "path is required\n");
            auto item = store.ByPath(req.get_param_value("path"));
            if (!item) return ReplyFail(res, item.error());
            ReplyJson(res, 200, ItemJson(*item));
          }));

  svr.Post(kBase + "/files", Api(ctx, [&store](const httplib::Request& req, httplib::Response& res) {
             auto j = JsonBody(req);
             if (!j) return ReplyFail(res, j.error());
             auto made = store.CreateFolder(Str(*j, {"parentID", "parentId"}), Str(*j, {"name"}));
             if (!made) return ReplyFail(res, made.error());
             // made->second chooses 201 over 200 for the same item JSON.
             ReplyJson(res, made->second ? 201 : 200, ItemJson(made->first));
           }));

  svr.Post(kBase + "/upload", Api(ctx, [&ctx](const httplib::Request& req, httplib::Response& res) {
             // A small upload arrives as one multipart form: a metadata JSON part plus an optional
             // filedata part. Without filedata the file is empty.
             if (!req.is_multipart_form_data() || !req.has_file("metadata"))
               return Reply(res, 400, "expected a multipart form with a metadata part\n");
             auto j = nlohmann::json::parse(req.get_file_value("metadata").content, nullptr, false);
             if (j.is_discarded() || !j.is_object()) return Reply(res, 400, "metadata is not a JSON object\n");
             std::string content = req.has_file("filedata") ? req.get_file_value("filedata").content : "";
             // The file part's filename="..." carries the name percent-encoded ('"', CR, LF, '%');
             // decoded, it must name the same file as the metadata.
             std::string name = Str(j, {"filename", "fileName"});
             if (req.has_file("filedata") && !req.get_file_value("filedata").filename.empty()) {
               auto partName = PercentDecode(req.get_file_value("filedata").filename);
               if (!partName) return Reply(res, 400, "the file part's filename is not validly percent-encoded\n");
               // The part's name fills in a missing metadata name; when both are given, they must
               // match after decoding.
               if (name.empty()) name = *partName;
               else if (*partName != name)
                 return Reply(res, 400, "the file part's filename differs from the metadata's\n");
             }
             int64_t available = ctx.opts.quota - ctx.store.Used();
             // The whole content must fit into what is left of the quota, or the answer is 507.
             if (static_cast<int64_t>(content.size()) > available) return Reply(res, 507, "not enough storage left\n");
             int conflict = j.value("conflictHandling", 0);
             // Only conflictHandling 1 is passed on as true; any other value, including the
             // default 0, is passed as false.
             auto item = ctx.store.WriteSmallFile(Str(j, {"parentId", "parentID"}), name, content, conflict == 1,
                                                  OptionalTime(Str(j, {"modified"})));
             if (!item) return ReplyFail(res, item.error());
             ReplyJson(res, 201, ItemJson(*item));
           }));

  auto moveOrCopy = [&ctx](bool copy) {
    return Api(ctx, [&ctx, copy](const httplib::Request& req, httplib::Response& res) {
      auto j = JsonBody(req);
      if (!j) return ReplyFail(res, j.error());
      // mode falls back to 0 when it is missing or not an integer.
      int mode = (*j).contains("mode") && (*j)["mode"].is_number_integer() ? (*j)["mode"].get<int>() : 0;
      std::string id = req.matches[1];
      std::string parent = Str(*j, {"parentID", "parentId"});
      std::string name = Str(*j, {"name"});
      auto item = copy ? ctx.store.Copy(id, parent, name, mode) : ctx.store.Move(id, parent, name, mode);
      if (!item) return ReplyFail(res, item.error());
      // A copy answers 201 and a move answers 200.
      ReplyJson(res, copy ? 201 : 200, ItemJson(*item));
    });
  };
  svr.Post(kBase + R"(/files/([^/]+)/move)", moveOrCopy(false));
  svr.Post(kBase + R"(/files/([^/]+)/copy)", moveOrCopy(true));

  svr.Delete(kBase + R"(/files/([^/]+))", Api(ctx, [&store](const httplib::Request& req, httplib::Response& res) {
               auto done = store.Delete(req.matches[1]);
               if (!done) return ReplyFail(res, done.error());
               Reply(res, 204, "");
             }));

  // ---- resumable upload ----

  svr.Post(kBase + "/upload/resumable", Api(ctx, [&ctx](const httplib::Request& req, httplib::Response& res) {
             // Opens a resumable upload. fileSize must be an integer, and the space left under the
             // quota is passed to StartUpload to judge it.
             auto j = JsonBody(req);
             if (!j) return ReplyFail(res, j.error());
             Upload up;
             up.fileName = Str(*j, {"filename", "fileName"});
             up.parentId = Str(*j, {"parentId", "parentID"});
             if (!(*j).contains("fileSize") || !(*j)["fileSize"].is_number_integer())
               return Reply(res, 400, "fileSize is required\n");
             up.fileSize = (*j)["fileSize"].get<int64_t>();
             up.modified = Str(*j, {"modified"});
             up.conflictHandling = (*j).value("conflictHandling", 0);
             auto started = ctx.store.StartUpload(up, ctx.opts.quota - ctx.store.Used());
             if (!started) return ReplyFail(res, started.error());
             nlohmann::ordered_json out;
             // This id is what each later PUT names in its uploadid parameter.
             out["uploadId"] = started->id;
             ReplyJson(res, 200, out);
           }));

  svr.Put(kBase + "/upload/resumable",
          ApiStream(ctx, [&ctx](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
            auto& store = ctx.store;
            // Every refusal below drains the body first, so the client's connection stays usable
            // for its next chunk or probe.
            auto up = store.GetUpload(req.get_param_value("uploadid"));
            if (!up) {
              Drain(reader);
              return ReplyFail(res, up.error());
            }
            auto cr = ParseContentRange(req.get_header_value("Content-Range"));
            if (!cr) {
              Drain(reader);
              return Reply(res, 400, "Content-Range must be \"bytes A-B/TOTAL\" or \"bytes */TOTAL\"\n");
            }
            if (cr->total != up->fileSize) {
              Drain(reader);
              return Reply(res, 400, "total " + std::to_string(cr->total) + " differs from the announced size " +
                                         std::to_string(up->fileSize) + "\n");
            }
            // Only one chunk per upload is handled at a time; a second PUT for the same upload
            // waits here.
            std::lock_guard lock(store.UploadMutex(up->id));
            up = store.GetUpload(up->id);  // it may have finished while we waited
            // A finished upload counts as fully received, whatever its data file holds.
            int64_t received = up->resultId.empty() ? store.Received(up->id) : up->fileSize;
            // A probe only asks for progress: it gets 308 with the received range while the upload
            // is incomplete, and 200 with the item once it has finished.
            if (cr->probe) {
              Drain(reader);
              SetReceivedRange(res, received);
              if (!up->resultId.empty()) {
                if (auto item = store.ById(up->resultId)) return ReplyJson(res, 200, ItemJson(*item));
                return Reply(res, 200, "");
              }
              return Reply(res, 308, "");
            }
            if (!up->resultId.empty()) {
              Drain(reader);
              return Reply(res, 409, "upload already complete\n");
            }
            // A chunk must start exactly where the stored data ends. A client resending a chunk
            // that is already stored gets 416, and the Range header tells it where to resume, for
            // example "bytes=0-4194303" after 4 MiB.
            if (cr->first != received) {
              Drain(reader);
              SetReceivedRange(res, received);
              return Reply(res, 416, "chunk starts at " + std::to_string(cr->first) + " but " +
                                         std::to_string(received) + " bytes have arrived\n");
            }
            // last must be below total, and total equals the announced size, so no chunk can
            // extend past the end of the file.
            if (cr->last >= cr->total) {
              Drain(reader);
              return Reply(res, 400, "chunk ends past the total\n");
            }
            int64_t expected = cr->last - cr->first + 1;
            // A declared Content-Length must equal the range length, for example 1048576 for
            // "bytes 0-1048575/...".
            if (req.has_header("Content-Length") &&
                ParseInt(req.get_header_value("Content-Length")) != std::optional<int64_t>(expected)) {
              Drain(reader);
              return Reply(res, 400, "Content-Length differs from the Content-Range\n");
            }
            // The data file is opened for appending, so each chunk lands right after the bytes
            // stored so far.
            int fd = ::open(store.UploadData(up->id).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) {
              Drain(reader);
              return Reply(res, 500, "cannot open upload data\n");
            }
            auto& cur = Current();
            // A cutRequestAfter fault stops the chunk after that many bytes of its body.
            int64_t cut = cur.fault ? cur.fault->cutRequestAfter : -1;
            int64_t got = 0, kept = 0;
            bool writeFailed = false, cutHere = false;
            // Setting streamedBytes to 0 marks the body as streamed, so OnResponse takes its size
            // and first bytes from here instead of from req.body.
            cur.streamedBytes = 0;
            reader([&](const char* data, size_t len) {
              // got counts every byte read, including any beyond the declared range that are not
              // kept.
              got += static_cast<int64_t>(len);
              size_t take = len;
              // Example: with a cut of 300 and a first piece of 512 bytes, 300 bytes are kept, the
              // cut is flagged, and reading stops.
              if (cut >= 0 && kept + static_cast<int64_t>(len) > cut) {
                take = static_cast<size_t>(cut - kept);
                cutHere = true;
              }
              // Bytes beyond the declared range are read but not written, so the file never grows
              // past the chunk.
              if (kept + static_cast<int64_t>(take) > expected) {
                take = static_cast<size_t>(expected - kept);
              }
              // Up to the first 16 KiB of kept bytes are copied for the journal.
              if (cur.streamedHead.size() < 16384)
                cur.streamedHead.append(data, std::min(take, 16384 - cur.streamedHead.size()));
              size_t off = 0;
              // write may store less than it was given, so the loop repeats until the piece is
              // written; a zero or negative result stops the reader.
              while (off < take) {
                ssize_t w = ::write(fd, data + off, take - off);
                if (w <= 0) {
                  writeFailed = true;
                  return false;
                }
                off += static_cast<size_t>(w);
              }
              kept += static_cast<int64_t>(take);
              cur.streamedBytes = got;
              return !cutHere;
            });
            ::close(fd);
            // Recorded even for a cut or failed chunk, so the journal shows how much of it reached
            // disk.
            cur.acceptedFirst = cr->first;
            cur.acceptedBytes = kept;
            // The bytes written before the cut stay stored, so the client's next probe reports
            // them.
            if (cutHere) return BreakConnection(res);
            if (writeFailed) return Reply(res, 500, "cannot store the chunk\n");
            // Read again from the store, because this chunk has just changed it.
            received = store.Received(up->id);
            // A body that ended early is refused, but its bytes stay stored; the Range header
            // tells the client where to continue.
            if (kept != expected) {
              SetReceivedRange(res, received);
              return Reply(res, 400, "chunk body shorter than its Content-Range\n");
            }
            // 308 asks for more chunks; the last chunk falls through to finishing the upload.
            if (received < up->fileSize) {
              SetReceivedRange(res, received);
              return Reply(res, 308, "");
            }
            auto done = store.FinishUpload(up->id);
            if (!done) return ReplyFail(res, done.error());
            SetReceivedRange(res, received);
            // The final reply also carries the full received range; done->second chooses between
            // 201 and 200.
            ReplyJson(res, done->second ? 201 : 200, ItemJson(done->first));
          }));

  // ---- download ----

  svr.Get(kBase + R"(/download/files/([^/]+))", Api(ctx, [&store](const httplib::Request& req, httplib::Response& res) {
            auto opened = store.OpenForRead(req.matches[1]);
            if (!opened) return ReplyFail(res, opened.error());
            auto [fd, size] = *opened;
            // The content provider runs after this handler returns and shares the descriptor
            // through holder; the last copy of holder to be released closes it.
            auto holder = std::shared_ptr<int>(new int(fd), [](int* p) {
              ::close(*p);
              delete p;
            });
            auto& fault = Current().fault;
            int64_t start = 0;
            res.status = 200;
            std::string range = req.get_header_value("Range");
            // Only a single range in the "bytes=" form is honoured. Several ranges, other units,
            // or the ignoreRange fault serve the whole file with 200.
            if (!range.empty() && !(fault && fault->ignoreRange) && range.rfind("bytes=", 0) == 0 &&
                range.find(',') == std::string::npos) {
              std::string_view spec(range);
              spec.remove_prefix(6);
              auto dash = spec.find('-');
              std::optional<int64_t> a, b;
              if (dash != std::string_view::npos) {
                // Either side of the dash may be empty; an empty side stays nullopt.
                if (dash > 0) a = ParseInt(spec.substr(0, dash));
                if (dash + 1 < spec.size()) b = ParseInt(spec.substr(dash + 1));
              }
              int64_t from = -1;
              // Examples for a 1000-byte file: "bytes=100-199" serves bytes 100 to 199,
              // "bytes=100-" serves 100 to 999, and the suffix "bytes=-300" serves 700 to 999. A
              // suffix longer than the file starts at 0.
              if (a && *a >= 0) from = *a;
              else if (dash == 0 && b && *b > 0) from = std::max<int64_t>(0, size - *b);  // suffix range
              // A spec that yields no start, such as "bytes=abc", is ignored and the whole file is
              // served.
              if (from >= 0) {
                // An end past the file is clamped to the last byte, and an end before the start is
                // treated as open.
                int64_t to = (a && b && *b >= *a) ? std::min(*b, size - 1) : size - 1;
                if (from >= size) {
                  res.set_header("Content-Range", "bytes */" + std::to_string(size));
                  return Reply(res, 416, "range starts at or past the end of the file\n");
                }
                res.status = 206;
                res.set_header("Content-Range",
                               "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
                start = from;
                // From here on, size is the exclusive end of the served part and start is its
                // beginning.
                size = to + 1;
              }
            }
            res.set_header("Accept-Ranges", "bytes");
            int64_t length = size - start;
            int64_t cut = fault ? fault->cutResponseAfter : -1;
            if (length == 0) return;  // empty body; Content-Length: 0 is declared by the server
            bool closeAtEnd = fault && fault->omitContentLength;
            // offset counts from the start of the served part, so the file position is start plus
            // offset.
            auto provide = [holder, start, size, cut, closeAtEnd](size_t offset, httplib::DataSink& sink) {
              constexpr size_t kBuf = 1 << 20;
              // One 1 MiB buffer per server thread, reused across calls and responses.
              thread_local std::vector<char> buf(kBuf);
              int64_t pos = start + static_cast<int64_t>(offset);
              if (pos >= size) {
                // Without a declared length only the closed connection ends the body;
                // a failing provider is what makes the server close it.
                if (closeAtEnd) return false;
                sink.done();
                return true;
              }
              // Example: with a cut of 5000, the first call sends at most 5000 bytes, and the next
              // call, at offset 5000, fails and breaks the connection.
              if (cut >= 0 && static_cast<int64_t>(offset) >= cut) return false;
              size_t want = static_cast<size_t>(std::min<int64_t>(kBuf, size - pos));
              if (cut >= 0) want = std::min<size_t>(want, static_cast<size_t>(cut - static_cast<int64_t>(offset)));
              // pread reads at an explicit position, without touching a shared file offset; a
              // failed or empty read ends the response.
              ssize_t n = ::pread(*holder, buf.data(), want, pos);
              if (n <= 0) return false;
              // A false return from sink.write, for example when the client has gone, ends the
              // transfer.
              return sink.write(buf.data(), static_cast<size_t>(n));
            };
            if (fault && fault->omitContentLength) {
              res.set_content_provider("application/octet-stream",
                                       [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
            } else {
              // The declared length is the length of the served part, not the file size.
              res.set_content_provider(static_cast<size_t>(length), "application/octet-stream",
                                       [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                       });
            }
          }));

  // ---- file locks ----

  svr.Post(kBase + R"(/filelocks/([^/]+))", Api(ctx, [&store](const httplib::Request& req, httplib::Response& res) {
             // Creating a lock requires a non-empty owner; success answers 201 with the lock.
             auto j = JsonBody(req);
             if (!j) return ReplyFail(res, j.error());
             auto owner = Str(*j, {"owner"});
             if (owner.empty()) return Reply(res, 400, "owner is required\n");
             auto lock = store.CreateLock(req.matches[1], owner);
             if (!lock) return ReplyFail(res, lock.error());
             ReplyJson(res, 201, LockJson(*lock));
           }));
  svr.Get(kBase + R"(/filelocks/([^/]+))", Api(ctx, [&store](const httplib::Request& req, httplib::Response& res) {
            auto lock = store.GetLock(req.matches[1]);
            if (!lock) return ReplyFail(res, lock.error());
            ReplyJson(res, 200, LockJson(*lock));
          }));
  svr.Put(kBase + R"(/filelocks/([^/]+)/([^/]+))",
          Api(ctx, [&store](const httplib::Request& req, httplib::Response& res) {
            auto lock = store.RefreshLock(req.matches[1], req.matches[2]);
            if (!lock) return ReplyFail(res, lock.error());
            ReplyJson(res, 200, LockJson(*lock));
          }));
  svr.Delete(kBase + R"(/filelocks/([^/]+)/([^/]+))",
             Api(ctx, [&store](const httplib::Request& req, httplib::Response& res) {
               auto done = store.DeleteLock(req.matches[1], req.matches[2]);
               if (!done) return ReplyFail(res, done.error());
               Reply(res, 204, "");
             }));
}

}  // namespace hvemu
