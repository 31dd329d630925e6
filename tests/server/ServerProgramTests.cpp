// porvane-server as a program: started as a child on a free port, spoken to over real HTTP on
// 127.0.0.1, stopped and started again on the same data.
#include <gtest/gtest.h>

#include <libsoup/soup.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "ServerTestSupport.h"
#include "SmtpFixture.h"
#include "support/TestSupport.h"

namespace qby::server::test {
namespace {

struct HttpReply {
  unsigned status = 0;
  std::string body;
  std::string error;  // the transport's complaint when there was no answer
};

class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& data, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {PORVANE_SERVER_PROGRAM, "--data", data.string(), "--port",
                                     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, "PORVANE_TEST_SERVER_MIN_HASH", "1", TRUE);
    int out = -1, err = -1;
    GError* error = nullptr;
    started_ = g_spawn_async_with_pipes(nullptr, argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD,
                                        nullptr, nullptr, &pid_, nullptr, &out, &err, &error);
    g_strfreev(env);
    if (!started_) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    out_ = fdopen(out, "r");
    err_ = fdopen(err, "r");
    char line[64] = {};
    if (fgets(line, sizeof line, out_)) port_ = std::atoi(line);
  }
  ~ServerProcess() { stop(); }

  int port() const { return port_; }
  // Stops the server and answers its exit status and everything it wrote to stderr.
  int stop() {
    if (!started_) return exitStatus_;
    started_ = false;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, err_)) > 0) stderr_.append(buffer, n);
    fclose(out_);
    fclose(err_);
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitStatus_;
  }
  const std::string& log() const { return stderr_; }

  HttpReply post(const std::string& path, const std::string& body,
                 const std::map<std::string, std::string>& headers = {}) {
    return send("POST", "http", path, body, headers);
  }
  HttpReply get(const std::string& path) { return send("GET", "http", path, "", {}); }

  // One request; a TLS certificate to trust (only that one) for https. A transport failure
  // (no HTTP answer at all) leaves status 0 and says why in `error`.
  HttpReply send(const std::string& method, const std::string& scheme, const std::string& path,
                 const std::string& body, const std::map<std::string, std::string>& headers,
                 GTlsCertificate* trusted = nullptr) {
    SoupSession* session = soup_session_new();
    const std::string url = scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    SoupMessage* message = soup_message_new(method.c_str(), url.c_str());
    if (method == "POST") {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(message, "application/x-www-form-urlencoded", bytes);
      g_bytes_unref(bytes);
    }
    for (const auto& [k, v] : headers)
      soup_message_headers_replace(soup_message_get_request_headers(message), k.c_str(), v.c_str());
    if (trusted)
      g_signal_connect(message, "accept-certificate",
                       G_CALLBACK(+[](SoupMessage*, GTlsCertificate* presented,
                                      GTlsCertificateFlags, gpointer expected) -> gboolean {
                         return g_tls_certificate_is_same(presented,
                                                          static_cast<GTlsCertificate*>(expected));
                       }),
                       trusted);
    GError* error = nullptr;
    GBytes* answer = soup_session_send_and_read(session, message, nullptr, &error);
    HttpReply reply;
    reply.status = soup_message_get_status(message);
    if (answer) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(answer, &size));
      reply.body.assign(data ? data : "", size);
      g_bytes_unref(answer);
    }
    if (error) reply.error = error->message;
    g_clear_error(&error);
    g_object_unref(message);
    g_object_unref(session);
    return reply;
  }

 private:
  GPid pid_{};
  bool started_ = false;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  int port_ = 0;
  int exitStatus_ = -1;
  std::string stderr_;
};

const std::string kPassword = "Pa55-w0rd-that-must-never-be-seen";

std::string registration(const std::string& email) {
  return form({{"cmd", "register"},
               {"email", email},
               {"newpassword", kPassword},
               {"confirmpass", kPassword},
               {"name", "N"},
               {"terms", "true"},
               {"type", "linux"}});
}

TEST(ServerProgram, PrintsItsPortAndKeepsEverythingAcrossARestart) {
  const auto data = qby::test::makeTempDir("server-data");
  {
    ServerProcess server(data);
    ASSERT_GT(server.port(), 0);
    auto reply =
        parseReply(server.post("/sync/porvane/xml.php", registration("r@example.org")).body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(firstNamed(*reply, "success")->value(), "true");
    const HttpReply added = server.post("/sync/porvane/xml.php", form({{"cmd", "add"},
                                                                       {"modified", "1800000000.5"},
                                                                       {"uuid", "KEEP"},
                                                                       {"name", "Kept"},
                                                                       {"email", "r@example.org"},
                                                                       {"password", kPassword},
                                                                       {"updated", "0"}}));
    EXPECT_EQ(added.status, 200u);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.log().find("listening on 127.0.0.1:"), std::string::npos);
  }
  ServerProcess again(data);
  ASSERT_GT(again.port(), 0);
  const auto got = parseReply(again
                                  .post("/sync/porvane/xml.php", form({{"cmd", "get"},
                                                                       {"email", "r@example.org"},
                                                                       {"password", kPassword},
                                                                       {"updated", "0"}}))
                                  .body);
  ASSERT_TRUE(got);
  const auto deliveries = elementsNamed(*got, "delivery");
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].attributes.at("name"), "Kept");
}

TEST(ServerProgram, PasswordsAppearNeitherInTheLogNorInTheDatabase) {
  const auto data = qby::test::makeTempDir("server-secrets");
  const auto logFile = data / "server.log";
  qby::test::writeFile(data / "porvane-server.conf",
                       "[server]\nlog-file=" + logFile.string() + "\n");
  ServerProcess server(data);
  ASSERT_GT(server.port(), 0);
  server.post("/sync/porvane/xml.php", registration("secret@example.org"));
  server.post("/sync/porvane/xml.php", form({{"cmd", "get"},
                                             {"email", "secret@example.org"},
                                             {"password", kPassword},
                                             {"updated", "0"}}));
  const std::string wrong = "Wr0ng-guess-that-must-not-be-logged";
  server.post("/sync/porvane/xml.php", form({{"cmd", "get"},
                                             {"email", "secret@example.org"},
                                             {"password", wrong},
                                             {"updated", "0"}}));
  server.post("/sync/", form({{"cmd", "setpassword"},
                              {"email", "secret@example.org"},
                              {"code", "x"},
                              {"newpassword", wrong},
                              {"confirmpass", wrong}}));
  ASSERT_EQ(server.stop(), 0);

  const std::string everything = allBytesBelow(data.string()) + server.log();
  // The check must be able to see what it looks for: the address is in both.
  EXPECT_NE(server.log().find("secret@example.org"), std::string::npos);
  EXPECT_NE(everything.find("secret@example.org"), std::string::npos);
  EXPECT_EQ(everything.find(kPassword), std::string::npos);
  EXPECT_EQ(everything.find(wrong), std::string::npos);
  EXPECT_NE(allBytesBelow(data.string()).find("$argon2id$"), std::string::npos);
}

TEST(ServerProgram, RefusesAnOversizedBodyBeforeReadingIt) {
  const auto data = qby::test::makeTempDir("server-big");
  ServerProcess server(data);
  ASSERT_GT(server.port(), 0);
  const HttpReply big = server.post("/sync/porvane/xml.php", std::string(300 * 1024, 'a'));
  EXPECT_EQ(big.status, 413u);
  // The sync client reads the refusal and its message although the body was never read.
  const auto refusal = parseReply(big.body);
  ASSERT_TRUE(refusal) << big.body << big.error;
  EXPECT_EQ(firstNamed(*refusal, "success")->value(), "false");
  EXPECT_EQ(firstNamed(*refusal, "message")->value(), "The request is too large.");
  // And the server goes on answering.
  EXPECT_EQ(server.get("/version-check").status, 200u);
  // Reports may be larger than sync requests.
  const HttpReply report =
      server.post("/sync/porvane/report/", "cmd=report&logs=" + std::string(300 * 1024, 'a'));
  EXPECT_EQ(report.status, 200u);
  EXPECT_EQ(report.body, "{\"success\": true}");
}

TEST(ServerProgram, ABadConfigurationStopsItWithAReason) {
  const auto data = qby::test::makeTempDir("server-config");
  qby::test::writeFile(data / "porvane-server.conf", "[storage]\nbackend=oracle\n");
  ServerProcess server(data);
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.stop(), 2);
  EXPECT_NE(server.log().find("unknown storage backend"), std::string::npos);

  qby::test::writeFile(data / "porvane-server.conf", "[accounts]\nquota=lots\n");
  ServerProcess typo(data);
  EXPECT_EQ(typo.stop(), 2);
  EXPECT_NE(typo.log().find("quota"), std::string::npos);

  // A body limit below what a client's largest change takes would refuse that change for
  // good.
  qby::test::writeFile(data / "porvane-server.conf", "[limits]\nmax-body=65535\n");
  ServerProcess small(data);
  EXPECT_EQ(small.stop(), 2);
  EXPECT_NE(small.log().find("max-body must be between 65536"), std::string::npos) << small.log();
}

TEST(ServerProgram, ServesTheConfiguredTermsAndRefusesToStartWithoutTheFile) {
  const auto data = qby::test::makeTempDir("server-terms");
  {
    ServerProcess server(data);
    ASSERT_GT(server.port(), 0);
    const HttpReply none = server.get("/sync/app/legal/terms.html");
    EXPECT_EQ(none.status, 200u);
    EXPECT_NE(none.body.find("has not published terms of use"), std::string::npos);
  }
  const std::string page = "<!DOCTYPE html><title>Terms</title><p>Only for the family.</p>\n";
  qby::test::writeFile(data / "terms.html", page);
  qby::test::writeFile(data / "porvane-server.conf",
                       "[accounts]\nterms-file=" + (data / "terms.html").string() + "\n");
  {
    ServerProcess server(data);
    ASSERT_GT(server.port(), 0);
    const HttpReply terms = server.get("/sync/app/legal/terms.html");
    EXPECT_EQ(terms.status, 200u);
    EXPECT_EQ(terms.body, page);
  }
  std::filesystem::remove(data / "terms.html");
  ServerProcess missing(data);
  EXPECT_EQ(missing.port(), 0);
  EXPECT_EQ(missing.stop(), 1);
  EXPECT_NE(missing.log().find("cannot read the terms file"), std::string::npos) << missing.log();
}

// --- HTTPS ----------------------------------------------------------------------------------

// A throwaway self-signed certificate for 127.0.0.1, made by the openssl program.
struct Certificate {
  std::filesystem::path certificate, key;
};

std::optional<Certificate> makeCertificate(const std::filesystem::path& folder) {
  Certificate made{folder / "cert.pem", folder / "key.pem"};
  const std::string certificate = made.certificate.string(), key = made.key.string();
  const char* argv[] = {PORVANE_OPENSSL_PROGRAM,
                        "req",
                        "-x509",
                        "-newkey",
                        "ec",
                        "-pkeyopt",
                        "ec_paramgen_curve:prime256v1",
                        "-nodes",
                        "-days",
                        "1",
                        "-subj",
                        "/CN=127.0.0.1",
                        "-addext",
                        "subjectAltName=IP:127.0.0.1",
                        "-keyout",
                        key.c_str(),
                        "-out",
                        certificate.c_str(),
                        nullptr};
  int status = 0;
  GError* error = nullptr;
  gchar* err = nullptr;
  const bool ran =
      g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                   nullptr, nullptr, &err, &status, &error);
  if (!ran || !g_spawn_check_wait_status(status, nullptr)) {
    ADD_FAILURE() << "openssl failed: " << (error ? error->message : "") << (err ? err : "");
    g_clear_error(&error);
    g_free(err);
    return std::nullopt;
  }
  g_free(err);
  return made;
}

std::string tlsConfig(const Certificate& files) {
  return "[server]\ntls-certificate=" + files.certificate.string() +
         "\ntls-key=" + files.key.string() + "\n";
}

TEST(ServerProgram, AnswersHttpsWithItsCertificateAndNotPlainHttp) {
  const auto data = qby::test::makeTempDir("server-tls");
  const auto files = makeCertificate(data);
  ASSERT_TRUE(files);
  qby::test::writeFile(data / "porvane-server.conf", tlsConfig(*files));
  ServerProcess server(data);
  ASSERT_GT(server.port(), 0) << server.stop() << server.log();

  GError* error = nullptr;
  GTlsCertificate* trusted = g_tls_certificate_new_from_file(files->certificate.c_str(), &error);
  ASSERT_TRUE(trusted) << error->message;
  const HttpReply registered = server.send("POST", "https", "/sync/porvane/xml.php",
                                           registration("tls@example.org"), {}, trusted);
  EXPECT_EQ(registered.status, 200u) << registered.error;
  const auto reply = parseReply(registered.body);
  ASSERT_TRUE(reply) << registered.body;
  EXPECT_EQ(firstNamed(*reply, "success")->value(), "true");
  EXPECT_EQ(server.send("GET", "https", "/version-check", "", {}, trusted).status, 200u);

  // A client that does not trust the certificate gets no answer; neither does plain http.
  const HttpReply untrusted = server.send("GET", "https", "/version-check", "", {});
  EXPECT_EQ(untrusted.status, 0u);
  EXPECT_FALSE(untrusted.error.empty());
  const HttpReply plain = server.get("/version-check");
  EXPECT_EQ(plain.status, 0u) << plain.body;
  EXPECT_FALSE(plain.error.empty());
  // The server is still there after both.
  EXPECT_EQ(server.send("GET", "https", "/version-check", "", {}, trusted).status, 200u);
  g_object_unref(trusted);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST(ServerProgram, AMissingOrUnusableTlsKeyStopsItWithAReason) {
  const auto data = qby::test::makeTempDir("server-tls-key");
  const auto files = makeCertificate(data);
  ASSERT_TRUE(files);
  Certificate missing = *files;
  missing.key = data / "no-such-key.pem";
  qby::test::writeFile(data / "porvane-server.conf", tlsConfig(missing));
  ServerProcess withoutKey(data);
  EXPECT_EQ(withoutKey.port(), 0);
  EXPECT_EQ(withoutKey.stop(), 1);
  EXPECT_NE(withoutKey.log().find("cannot read the TLS key " + missing.key.string()),
            std::string::npos)
      << withoutKey.log();

  // A folder where the key should be: not readable as a file.
  Certificate folder = *files;
  folder.key = data;
  qby::test::writeFile(data / "porvane-server.conf", tlsConfig(folder));
  ServerProcess unreadable(data);
  EXPECT_EQ(unreadable.stop(), 1);
  EXPECT_NE(unreadable.log().find("cannot read the TLS key"), std::string::npos)
      << unreadable.log();

  Certificate garbage = *files;
  garbage.key = data / "garbage.pem";
  qby::test::writeFile(garbage.key, "-----BEGIN PRIVATE KEY-----\nnot a key\n");
  qby::test::writeFile(data / "porvane-server.conf", tlsConfig(garbage));
  ServerProcess unusable(data);
  EXPECT_EQ(unusable.stop(), 1);
  EXPECT_NE(unusable.log().find("is not usable"), std::string::npos) << unusable.log();
}

// --- The password-reset mail ----------------------------------------------------------------

std::string mailConfig(int port) {
  return "[mail]\nsmtp-host=127.0.0.1\nsmtp-port=" + std::to_string(port) +
         "\nfrom=porvane@example.org\n";
}

HttpReply askForReset(ServerProcess& server, const std::string& email) {
  return server.post("/sync/", form({{"cmd", "reset"}, {"email", email}}));
}

HttpReply setPassword(ServerProcess& server, const std::string& email, const std::string& code,
                      const std::string& password) {
  return server.post("/sync/", form({{"cmd", "setpassword"},
                                     {"email", email},
                                     {"code", code},
                                     {"newpassword", password},
                                     {"confirmpass", password}}));
}

bool signsIn(ServerProcess& server, const std::string& email, const std::string& password) {
  const auto reply = parseReply(
      server
          .post("/sync/porvane/xml.php",
                form({{"cmd", "get"}, {"email", email}, {"password", password}, {"updated", "0"}}))
          .body);
  return reply && firstNamed(*reply, "success") && firstNamed(*reply, "success")->value() == "true";
}

TEST(ServerProgram, TheResetCodeTravelsByMailAndWorksOnceOnly) {
  SmtpFixture relay;
  ASSERT_GT(relay.port(), 0);
  const auto data = qby::test::makeTempDir("server-mail");
  qby::test::writeFile(data / "porvane-server.conf", mailConfig(relay.port()));
  ServerProcess server(data);
  ASSERT_GT(server.port(), 0);
  const std::string email = "forgetful@example.org";
  server.post("/sync/porvane/xml.php", registration(email));

  const HttpReply asked = askForReset(server, email);
  EXPECT_EQ(asked.status, 200u);
  const auto mails = relay.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].from, "porvane@example.org");
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{email});
  const std::string marker = "your Porvane account: ";
  const auto at = mails[0].data.find(marker);
  ASSERT_NE(at, std::string::npos) << mails[0].data;
  const std::string code = mails[0].data.substr(at + marker.size(), 12);
  ASSERT_EQ(code.size(), 12u);
  // The code reaches the mailbox only: neither the page nor the log shows it.
  EXPECT_EQ(asked.body.find(code), std::string::npos);

  const std::string fresh = "a brand new password";
  EXPECT_EQ(setPassword(server, email, code, fresh).status, 200u);
  EXPECT_TRUE(signsIn(server, email, fresh));
  // Used up: the same code cannot set another password.
  const HttpReply again = setPassword(server, email, code, "yet another password");
  EXPECT_EQ(again.status, 400u);
  EXPECT_NE(again.body.find("wrong or has expired"), std::string::npos);
  EXPECT_TRUE(signsIn(server, email, fresh));
  EXPECT_FALSE(signsIn(server, email, "yet another password"));
  // No one learns whether an address has an account: no mail, the same page.
  const HttpReply unknown = askForReset(server, "nobody@example.org");
  EXPECT_EQ(unknown.status, 200u);
  EXPECT_EQ(relay.mails().size(), 1u);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.log().find(code), std::string::npos) << server.log();
}

TEST(ServerProgram, ARelayThatRefusesOrIsDownIsLoggedAndTheServerGoesOn) {
  SmtpFixture refusing(SmtpFixture::Mode::RefuseRecipient);
  ASSERT_GT(refusing.port(), 0);
  for (const int port : {refusing.port(), SmtpFixture::deadPort()}) {
    const auto data = qby::test::makeTempDir("server-mail-down");
    qby::test::writeFile(data / "porvane-server.conf", mailConfig(port));
    ServerProcess server(data);
    ASSERT_GT(server.port(), 0);
    const std::string email = "unlucky@example.org";
    server.post("/sync/porvane/xml.php", registration(email));
    const HttpReply asked = askForReset(server, email);
    // The same page as ever: the client learns nothing, and no code.
    EXPECT_EQ(asked.status, 200u) << port;
    EXPECT_NE(asked.body.find("If an account exists for this address"), std::string::npos);
    EXPECT_EQ(server.get("/version-check").status, 200u);
    EXPECT_TRUE(signsIn(server, email, kPassword));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.log().find("mail relay: "), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("could not mail the reset code to " + email), std::string::npos);
    // Without a working relay the code is not written to the log either.
    EXPECT_EQ(server.log().find("password reset code for"), std::string::npos) << server.log();
  }
  EXPECT_TRUE(refusing.mails().empty());
}

}  // namespace
}  // namespace qby::server::test
