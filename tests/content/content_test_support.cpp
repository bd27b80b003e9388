/*
 * Runs external programs for the content tests and wraps them in fixtures. Each child is started
 * with posix_spawnp, with its stdout on a pipe that run_program reads to the end before reaping
 * the child and demanding a zero exit. openssl provides base64, a throwaway certificate authority,
 * a server certificate and Ed25519 keys and signatures. HttpsTestServer starts a Python HTTPS
 * server, learns its port from the first stdout line, and talks to it through a routes file and a
 * request log. ContentTestWorld combines these: it builds the server from the CA's certificate,
 * makes clients that trust only that CA, and publishes signed files and release manifests into the
 * web root.
 */
#include "content_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "base/digest.hpp"
#include "process_end.hpp"
#include "test_files.hpp"

// Passed to every spawned child, so children inherit the current environment, including the proxy
// variables ContentTestWorld removes.
extern char** environ;

namespace brelix::testing {
namespace {

// The server ends at once on SIGTERM; the bound only keeps a hung one from
// hanging the test.
constexpr std::chrono::seconds stop_patience{30};

std::filesystem::path server_script() {
  return std::filesystem::path(BRELIX_SOURCE_DIR) / "tests" / "content" / "https_server.py";
}

// Owns a single descriptor. Declaring the move constructor suppresses copying, so exactly one
// owner ever closes a given descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    // Guards self-move, which would otherwise close the descriptor and then keep the closed value.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Child {
  // Stays -1 until posix_spawnp fills it in; stdout_read closes the parent's read end when the
  // Child is destroyed.
  pid_t pid = -1;
  FileDescriptor stdout_read;
};

std::vector<char*> argv_of(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers point into `arguments`, so the result is valid only while that vector lives. The
  // trailing nullptr is the end marker that exec-style calls require.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  // Used only for messages; for example {"gzip", "-nf", "a"} becomes "gzip -nf a".
  for (const auto& argument : arguments) text += (text.empty() ? "" : " ") + argument;
  return text;
}

// Starts `arguments` with its stdout on a new pipe.
Child spawn_with_stdout_pipe(const std::vector<std::string>& arguments) {
  int pipe_ends[2];
  // O_CLOEXEC keeps both ends out of every child; the dup2 copy on stdout does not carry that
  // flag, so the child keeps only that copy.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Child child{.pid = -1, .stdout_read = FileDescriptor(pipe_ends[0])};
  // Closing the parent's write end is what lets the reader see end of file once the child and its
  // own descendants close stdout.
  const FileDescriptor write_end(pipe_ends[1]);  // closed here once the child has its copy

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::vector<char*> argv = argv_of(arguments);
  // posix_spawnp searches PATH for argv[0]. It returns an error number instead of setting errno,
  // which is why `spawned` goes to strerror.
  const int spawned = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // On failure the read end is closed by Child's destructor during unwinding; stderr is never
  // redirected, so it goes to the test's own stderr.
  if (spawned != 0) throw std::runtime_error("cannot start " + joined(arguments) + ": " + std::strerror(spawned));
  return child;
}

}  // namespace

std::string run_program(const std::vector<std::string>& arguments) {
  Child child = spawn_with_stdout_pipe(arguments);
  std::string captured;
  char buffer[4096];
  while (true) {
    // The pipe is drained before reaping, so a child with more output than the pipe holds is never
    // left blocked on a full pipe.
    const ssize_t count = read(child.stdout_read.get(), buffer, sizeof buffer);
    // EINTR is retried; any other error ends reading like end of file does, and the exit status
    // then decides the outcome.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    captured.append(buffer, static_cast<std::size_t>(count));
  }
  const ProcessEnd end = reap(child.pid);
  // Any exit other than status 0, including death by a signal, throws with the command line and
  // how it ended.
  if (!end.exited_with(0)) throw std::runtime_error(joined(arguments) + " failed: it " + end.describe());
  return captured;
}

std::string openssl_base64(std::string_view bytes) {
  TempDir dir;
  write_file(dir / "input", bytes);
  // -A keeps the whole encoding on one line; the loop below removes the line ending openssl adds.
  std::string text = run_program({"openssl", "base64", "-A", "-in", (dir / "input").string()});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TestCertificateAuthority::TestCertificateAuthority(const std::filesystem::path& dir, std::string_view name)
    : dir_(dir), certificate_(dir / "ca.pem"), key_(dir / "ca.key") {
  std::filesystem::create_directories(dir);
  // A self-signed P-256 CA with no passphrase on its key, marked as a CA that may sign
  // certificates, and valid for a short time only.
  run_program({"openssl",
               "req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:P-256",
               "-nodes",
               "-keyout",
               key_.string(),
               "-out",
               certificate_.string(),
               "-days",
               "2",
               "-subj",
               "/CN=" + std::string(name),
               "-addext",
               "basicConstraints=critical,CA:TRUE",
               "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
}

std::string TestCertificateAuthority::certificate_pem() const { return read_file(certificate_); }

ServerCertificate TestCertificateAuthority::issue_server_certificate(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  const auto key = dir / "server.key";
  const auto request = dir / "server.csr";
  const auto leaf = dir / "server-leaf.pem";
  const auto extensions = dir / "server.ext";
  write_file(extensions,
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run_program({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               key.string(), "-out", request.string(), "-subj", "/CN=127.0.0.1"});
  // -CAcreateserial writes a serial file next to the CA certificate on first use.
  run_program({"openssl", "x509", "-req", "-in", request.string(), "-CA", certificate_.string(), "-CAkey",
               key_.string(), "-CAcreateserial", "-out", leaf.string(), "-days", "2", "-extfile", extensions.string()});
  const auto chain = dir / "server.pem";
  // The chain file holds the leaf first and then the CA, so the server presents both.
  write_file(chain, read_file(leaf) + read_file(certificate_));
  return ServerCertificate{.certificate = chain, .key = key};
}

Ed25519SigningKey::Ed25519SigningKey(const std::filesystem::path& dir) : dir_(dir), private_key_(dir / "signing.key") {
  std::filesystem::create_directories(dir);
  run_program({"openssl", "genpkey", "-algorithm", "ed25519", "-out", private_key_.string()});
  const auto public_der = dir / "signing.pub.der";
  run_program(
      {"openssl", "pkey", "-in", private_key_.string(), "-pubout", "-outform", "DER", "-out", public_der.string()});
  // The DER form is a fixed 12-byte header followed by the 32 key bytes.
  const std::string der = read_file(public_der);
  // A size of 44 means 12 header bytes plus 32 key bytes; any other size is refused rather than
  // sliced.
  if (der.size() != 44) throw std::runtime_error("unexpected Ed25519 public key encoding");
  // The client gets the 32 raw key bytes in base64, without the DER wrapper.
  public_key_base64_ = openssl_base64(std::string_view(der).substr(12));
}

std::string Ed25519SigningKey::sign_raw(std::string_view bytes) const {
  TempDir work;
  write_file(work / "message", bytes);
  // -rawin is needed because Ed25519 signs the message itself, not a digest computed beforehand.
  run_program({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", private_key_.string(), "-in",
               (work / "message").string(), "-out", (work / "signature").string()});
  return read_file(work / "signature");
}

std::string Ed25519SigningKey::signature_file(std::string_view bytes) const {
  // A signature file is the base64 of the raw signature plus one newline.
  return openssl_base64(sign_raw(bytes)) + "\n";
}

void Ed25519SigningKey::sign_file(const std::filesystem::path& file) const {
  // Writes the signature next to the file, as the file's path plus ".sig".
  write_file(file.string() + ".sig", signature_file(read_file(file)));
}

HttpsTestServer::HttpsTestServer(const std::filesystem::path& root, const ServerCertificate& certificate,
                                 const std::filesystem::path& work_dir)
    : log_(work_dir / "requests.log"), routes_(work_dir / "routes.json") {
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(work_dir);
  Child child = spawn_with_stdout_pipe({BRELIX_TEST_PYTHON3, server_script().string(), "--root", root.string(),
                                        "--cert", certificate.certificate.string(), "--key", certificate.key.string(),
                                        "--log", log_.string(), "--routes", routes_.string()});
  pid_ = child.pid;
  // The first line is "PORT <number>". A server that ends closes the pipe,
  // so the read waits for the line or that end: a slow start on a loaded
  // machine is not taken for a dead server.
  std::string line;
  // Reads until the buffer holds a newline; any bytes after the first line are ignored.
  while (line.find('\n') == std::string::npos) {
    char buffer[64];
    const ssize_t count = read(child.stdout_read.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // Kills and reaps the child before throwing, so a failed start does not leave a process
      // behind; the destructor never runs for a constructor that throws.
      const StoppedChild ended = stop_child(pid_, SIGKILL, stop_patience);
      throw std::runtime_error("the test HTTPS server did not start: it " + ended.describe());
    }
    line.append(buffer, static_cast<std::size_t>(count));
  }
  std::istringstream words(line);
  std::string label;
  unsigned port = 0;
  words >> label >> port;
  // Rejects anything but "PORT" followed by a number from 1 to 65535, so a stray line is never
  // taken as a port.
  if (label != "PORT" || port == 0 || port > 65535) throw std::runtime_error("unexpected server line: " + line);
  port_ = static_cast<std::uint16_t>(port);
}

// The server has no handler for SIGTERM, so that signal is what must end it;
// a server that ended before (a traceback, say) fails the running test.
HttpsTestServer::~HttpsTestServer() {
  // Nothing to stop when no child pid was recorded.
  if (pid_ <= 0) return;
  const StoppedChild ended = stop_child(pid_, SIGTERM, stop_patience);
  // Non-empty `trouble` means stopping did not yield an exit status; otherwise `end` holds one,
  // and only death by SIGTERM counts as a clean stop.
  if (!ended.trouble.empty()) {
    ADD_FAILURE() << "the test HTTPS server " << ended.trouble;
  } else if (!ended.end->killed_by(SIGTERM)) {
    ADD_FAILURE() << "the test HTTPS server, sent SIGTERM, " << ended.end->describe();
  }
}

std::string HttpsTestServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string HttpsTestServer::url(std::string_view path) const { return origin() + std::string(path); }

void HttpsTestServer::set_routes(const nlohmann::json& routes) const {
  // Written beside and renamed, so the server never reads half a file.
  const auto temporary = routes_.string() + ".tmp";
  write_file(temporary, routes.dump());
  std::filesystem::rename(temporary, routes_);
}

std::vector<std::string> HttpsTestServer::requests() const {
  std::vector<std::string> lines;
  // Before the server logs anything there is no file, and the result is empty; otherwise it holds
  // one string per logged line.
  if (!std::filesystem::exists(log_)) return lines;
  std::istringstream log(read_file(log_));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace brelix::testing

namespace brelix::testing {

ContentTestWorld::ContentTestWorld() : www_(temp_ / "www"), ca_(temp_ / "ca", "Brelix Test Root"), key_(temp_ / "key") {
  // The client honours the standard proxy variables; a proxy set for the
  // machine must not stand between the tests and their local server.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  const ServerCertificate certificate = ca_.issue_server_certificate(temp_ / "server");
  // The server gets the same directory for its certificate, request log and routes file.
  server_ = std::make_unique<HttpsTestServer>(www_, certificate, temp_ / "server");
}

ContentNetworkSettings ContentTestWorld::network_settings(std::chrono::milliseconds total_timeout) const {
  return ContentNetworkSettings{
      .allowed_bundle_origin = server_->origin(),
      .trusted_roots_pem = ca_.certificate_pem(),
      .connect_timeout = std::chrono::seconds(10),
      .total_timeout = total_timeout,
  };
}

ContentUpdateClient ContentTestWorld::client(std::chrono::milliseconds total_timeout) const {
  auto made = make_client(key_.public_key_base64(), feed_url(), network_settings(total_timeout));
  if (!made) throw std::runtime_error("cannot make the content client: " + made.error().message);
  return std::move(*made);
}

// Returns the Result instead of throwing, so tests can check that a bad key or feed URL is
// refused.
Result<ContentUpdateClient> ContentTestWorld::make_client(std::string_view public_key, std::string_view feed_url,
                                                          ContentNetworkSettings settings) const {
  return ContentUpdateClient::make(temp_ / "app-data", "1.5.0", public_key, feed_url, std::move(settings));
}

void ContentTestWorld::publish(std::string_view path, std::string_view bytes) const {
  // Drops the first character, which is expected to be '/': "/feed.json" becomes www/feed.json. An
  // empty path throws out_of_range from substr.
  write_file(www_ / std::string(path.substr(1)), bytes);
}

void ContentTestWorld::publish_signed(std::string_view path, std::string_view bytes) const {
  publish(path, bytes);
  // The signature covers exactly `bytes` and is published at the same path plus ".sig".
  publish(std::string(path) + ".sig", key_.signature_file(bytes));
}

// Fixed provenance values, with the bundle URL pointing at the local server; the filename and hash
// come from the given archive bytes.
nlohmann::ordered_json ContentTestWorld::release_json(std::string_view plugin_version, std::string_view archive) const {
  const std::string sha256 = sha256_hex(archive);
  const std::string filename = expected_bundle_filename(plugin_version, sha256);
  return {
      {"schema_version", 1},
      {"channel", "stable"},
      {"published_at", "2026-01-31T12:00:00Z"},
      {"min_installer_version", "1.0.0"},
      {"plugin", {{"name", "brelix"}, {"version", plugin_version}}},
      {"source",
       {{"repository", config::source_repository_url},
        {"commit", "0123456789abcdef0123456789abcdef01234567"},
        {"skills_tree_sha256", std::string(64, 'a')}}},
      {"bundle",
       {{"filename", filename},
        {"url", server_->url("/codex-plugin-content/" + filename)},
        {"size", archive.size()},
        {"sha256", sha256},
        {"signature_filename", filename + ".sig"}}},
      {"key_id", config::content_key_id},
  };
}

std::string ContentTestWorld::publish_release(std::string_view plugin_version, std::string_view archive) const {
  // Dumped with indent 2 and no trailing newline; the returned string is exactly the bytes that
  // were signed and published.
  const std::string manifest = release_json(plugin_version, archive).dump(2);
  publish_signed(feed_path, manifest);
  return manifest;
}

}  // namespace brelix::testing
