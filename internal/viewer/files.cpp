// The file routes that stream: a download goes from the agent to the browser chunk by chunk as
// it arrives, an upload from the browser's body to the agent piece by piece, so a file of any
// size passes through the viewer in bounded memory, at the pace of the slower side.
#include <array>

#include <fmt/format.h>

#include "internal/viewer/httpconn.h"
#include "internal/viewer/server.h"

namespace lv::viewer {

// attachment; filename*=UTF-8''…: every byte outside a small safe set is %XX.
std::string contentDisposition(std::string_view name) {
  std::string out = "attachment; filename*=UTF-8''";
  for (unsigned char ch : name) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(ch)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

namespace web {

void serveDownload(UI& ui, conn& c, const std::string& sid) {
  if (!c.readBody(kBodyLimit)) {
    c.keepAlive = false;
    return;
  }
  auto us = ui.lookup(sid);
  if (!us) {
    c.write(plainError(404, "session terminée"));
    return;
  }
  std::string path = c.req.Query("path");

  http::response<http::buffer_body> res{http::status::ok, 11};
  std::optional<http::response_serializer<http::buffer_body>> sr;
  bool started = false;
  // A file whose size reads 0 may still have content (the system's /proc files): its reply is
  // sent in chunks, as long as the file gives, instead of as an empty file.
  bool sized = false;
  // The reply has all of its announced length while the agent still sends (the file grew).
  bool complete = false;
  std::uint64_t announced = 0, written = 0;
  beast::error_code ec;

  auto start = [&](const proto::FileInfo& fi) {
    if (started) return;
    started = true;
    announced = fi.Size > 0 ? static_cast<std::uint64_t>(fi.Size) : 0;
    sized = announced > 0;
    for (const auto& [k, v] : c.guard) res.set(k, v);
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::content_disposition, contentDisposition(fi.Name));
    if (sized) {
      res.content_length(announced);
    } else {
      res.chunked(true);
    }
    res.keep_alive(c.keepAlive);
    res.body().data = nullptr;
    res.body().more = true;
    sr.emplace(res);
    http::write_header(*c.sock, *sr, ec);
  };
  WriteFunc dst = [&](std::span<const std::uint8_t> data) -> base::Status {
    if (!started) return base::Fail("téléchargement : données avant l'annonce du fichier");
    if (sized && written == announced && !data.empty()) {
      // Nothing more can go into this reply: the agent is told to stop reading (Download
      // cancels on this failure) rather than left sending what would only be dropped here.
      complete = true;
      return base::Fail("téléchargement : la réponse a déjà sa longueur annoncée");
    }
    // Never more than announced: the connection may carry another reply after this one.
    if (sized && written + data.size() > announced) data = data.first(static_cast<std::size_t>(announced - written));
    if (!ec && !data.empty()) {
      res.body().data = const_cast<std::uint8_t*>(data.data());
      res.body().size = data.size();
      res.body().more = true;
      http::write(*c.sock, *sr, ec);
      if (ec == http::error::need_buffer) ec = {};
      written += data.size();
    }
    if (ec) {
      c.ctx.Cancel();
      return base::Fail("le navigateur a interrompu le téléchargement");
    }
    return {};
  };

  auto st = us->s->Download(c.ctx, path, dst, start);
  if (!st && !complete) {
    if (!started) {
      c.write(plainError(502, "téléchargement impossible : " + st.error().Message()));
    } else {
      c.keepAlive = false;  // the reply ends short of its length: the browser sees it cut
    }
    return;
  }
  if (!started) start(proto::FileInfo{});
  if (ec || (sized && written != announced)) {
    c.keepAlive = false;
    return;
  }
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  http::write(*c.sock, *sr, ec);
  if (ec) c.keepAlive = false;
}

void serveUpload(UI& ui, conn& c, const std::string& sid) {
  auto us = ui.lookup(sid);
  if (!us) {
    c.keepAlive = false;  // the body stays unread
    c.write(errJSON(404, "session terminée"));
    return;
  }
  auto length = c.hp->content_length();
  if (!length || c.hp->chunked()) {
    c.keepAlive = false;
    c.write(errJSON(411, "taille du fichier inconnue"));
    return;
  }
  const std::string dir = c.req.Query("dir"), name = c.req.Query("name");
  const bool overwrite = c.req.Query("overwrite") == "1";

  if (!c.sendContinue()) {
    c.keepAlive = false;
    return;
  }
  http::request_parser<http::buffer_body> bp{std::move(*c.hp)};
  c.hp.reset();
  bp.body_limit(kNoBodyLimit);
  ReadFunc src = [&](std::span<std::uint8_t> buf) -> base::Result<std::size_t> {
    // A read can end on framing alone; a few tries always bring data or the end.
    for (int tries = 0; tries < 8; ++tries) {
      if (bp.is_done()) return std::size_t{0};
      bp.get().body().data = buf.data();
      bp.get().body().size = buf.size();
      beast::error_code ec;
      // Only the wait for the browser counts, not the agent's pace between reads.
      c.setDeadline(base::Clock::now() + kUploadIdle);
      http::read(*c.sock, c.buf, bp, ec);
      c.setDeadline(base::kNoDeadline);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return base::Fail(fmt::format("réception du fichier : {}", ec.message()));
      std::size_t n = buf.size() - bp.get().body().size;
      if (n > 0) return n;
    }
    return base::Fail("réception du fichier : aucune donnée");
  };

  auto r = us->s->Upload(c.ctx, dir, name, static_cast<std::int64_t>(*length), overwrite, src);
  if (!bp.is_done()) c.keepAlive = false;
  if (!r) {
    c.write(errJSON(409, r.error()));
    return;
  }
  c.write(writeJSON(200, SortedObject({{"path", *r}})));
}

}  // namespace web
}  // namespace lv::viewer
