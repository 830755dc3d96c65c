// Mail through the SMTP relay of the settings (libcurl), or, with none set,
// as a message file in the outbox folder for whoever runs the service.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "api.hpp"

namespace quaverly::service {
namespace {

std::string bare_address(const std::string& from) {
  const auto open = from.find('<');
  // Searching from the '<' passes over a '>' that stands before it, so the length taken by substr
  // cannot go below zero.
  const auto close = from.find('>', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) return from.substr(open + 1, close - open - 1);
  return from;
}

std::string message_text(const Settings& settings, const std::string& to, const std::string& subject,
                         const std::string& body) {
  char date[64];
  const std::time_t t = std::time(nullptr);
  // gmtime_r fills a local tm, where gmtime would share one static buffer between threads. The UTC
  // result is what makes the fixed "+0000" true.
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  // The empty line (two CRLFs in a row) ends the headers; what follows it is the body.
  return "Date: " + std::string(date) + "\r\nFrom: " + settings.mail_from + "\r\nTo: <" + to + ">\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

Status write_outbox(const Settings& settings, const std::string& text) {
  std::error_code ec;
  const std::filesystem::path folder = settings.outbox_dir();
  // The error code is not looked at here: if the folder is missing, the open below fails and
  // reports it.
  std::filesystem::create_directories(folder, ec);
  // The time puts the files in rough order of sending, and the random part keeps two messages of
  // the same millisecond apart.
  const std::string name = std::to_string(now_ms()) + "-" + random_id(8) + ".eml";
  const std::string part = (folder / ("." + name + ".part")).string();
  // Readable by the owner only: the messages hold sign-in codes.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return Failure{folder.string() + ": the outbox could not be written (" + std::strerror(errno) + ")."};
  // A short write counts as a failure. The fsync comes before the rename, so the final .eml name
  // appears only once the whole text has been written out.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(part.c_str(), (folder / name).c_str()) != 0) {
    ::unlink(part.c_str());
    return Failure{folder.string() + ": the outbox could not be written."};
  }
  return ok_status();
}

// Borrows the text, which has to outlive the transfer, and remembers how much of it libcurl has
// taken.
struct Upload {
  const std::string* text;
  std::size_t sent = 0;
};

// libcurl calls this until it returns 0, which ends the message. With a 16384-byte buffer, a text
// of 40000 bytes goes out as 16384, 16384 and 7232, then 0.
std::size_t read_upload(char* out, std::size_t size, std::size_t count, void* data) {
  auto* up = static_cast<Upload*>(data);
  const std::size_t n = std::min(size * count, up->text->size() - up->sent);
  std::memcpy(out, up->text->data() + up->sent, n);
  up->sent += n;
  return n;
}

Status send_smtp(const Settings& settings, const std::string& to, const std::string& text) {
  curl_ready();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Failure{"libcurl could not start."};
  Upload upload{&text};
  std::string to_address = "<";
  to_address += to;
  to_address += '>';
  // libcurl does not copy this list, so it is freed only after curl_easy_perform.
  curl_slist* rcpt = curl_slist_append(nullptr, to_address.c_str());
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "<" + s + ">".
  std::string from = "<";
  from += bare_address(settings.mail_from);
  from += '>';
  curl_easy_setopt(curl, CURLOPT_URL, settings.smtp_url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  // Keeps libcurl from using signals for its timeouts, which would be unsound with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // STARTTLS whenever the relay offers it; smtps:// is TLS throughout.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  if (!settings.smtp_user.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, settings.smtp_user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, settings.smtp_password.c_str());
    // A password is never sent over a connection that did not become TLS.
    curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  }
  const CURLcode rc = curl_easy_perform(curl);
  // Both are released before rc is examined, so the failure path leaks nothing.
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Failure{std::string("The mail relay refused the message: ") + curl_easy_strerror(rc)};
  return ok_status();
}

}  // namespace

// libcurl's global setup has to come before the first handle; call_once makes threads that arrive
// together wait for the one doing it.
void curl_ready() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The same text serves both routes. For SMTP the recipient is also passed separately, since the
// relay delivers by the envelope and not by the To header.
Status send_mail(const Settings& settings, const std::string& to, const std::string& subject, const std::string& body) {
  const std::string text = message_text(settings, to, subject, body);
  if (settings.smtp_url.empty()) return write_outbox(settings, text);
  return send_smtp(settings, to, text);
}

}  // namespace quaverly::service
