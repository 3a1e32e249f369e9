// zkdemo-service: the maker's servers for the demo, on loopback.
//
//   zkdemo-service --state DIR --installer FILE [--trust-extra PEM]... [--feed DIR]
//                  [--api ADDR] [--download ADDR] [--analytics ADDR] [--http-only]   (ADDR: IP or NAME=IP)
//                  [--rate BYTES_PER_SECOND] [--report FILE] [--downgrade-download]
//                  [--head-error STATUS] [--ignore-range-first K] [--ignore-range-every N]
//                  [--other-range-every N] [--chunked] [--endless [CEILING_BYTES]]
//                  [--change-every N] [--replace-installer FILE]
//
// Serves HTTP on :80 and HTTPS on :443 of each address (defaults: the build's hosts). An address may be
// given as NAME=IP: the server listens on IP, its certificate names NAME only, and the addresses it
// hands out (feed pictures, redirects) use NAME (Windows clients under Wine refuse certificates for IP
// addresses; the caller maps NAME to IP, as scripts/demo.sh --windows does in a private /etc/hosts):
//   API        /downloader/carousel (feed JSON), /banner/pr_N.png or .jpg, /producturl (licence and welcome pages)
//   download   /download/zorkan-notes-setup (the installer, ranges and keep-alive),
//              /download/latest (302 to the installer)
//   analytics  /mp/collect, /debug/mp/collect (validating collector; prints each accepted event)
// At start it makes a throw-away CA in DIR (kept when DIR already has one), issues one certificate per
// address, and writes
// DIR/trust.pem: that CA, the --trust-extra files and the system bundle, for SSL_CERT_FILE.
// DIR/ready is written once every server listens. SIGINT/SIGTERM stop it. --rate slows every
// connection of the installer route (to watch a download, or close the window during one); --report
// writes, at exit, the installer body bytes sent, the requests for it that came over plain HTTP and
// the ranges answered, one per line. --downgrade-download makes the HTTPS download server answer the
// installer with a 302 to the same address over plain HTTP (which still serves it), as an attacker
// who can only answer plain HTTP would wish.
//
// The field's servers and middleboxes, for the installer route (each server counts its own requests):
// --head-error answers HEAD with that status and an error page's own length; --ignore-range-first /
// --ignore-range-every answer the first K / every N-th ranged GET with 200 and the whole file, as a
// proxy that drops Range does; --other-range-every answers every N-th ranged GET with a 206 for
// another range; --chunked sends bodies chunked, without a length; --endless answers every GET
// with 200 and a body that does not end (the installer repeated, no length, Range ignored; the
// service stops sending after CEILING_BYTES, default 8 GiB, and holds the connection), while HEAD
// still announces the installer's size (with --chunked too, none); --change-every replaces the
// installer's bytes after every N-th request (same size, other bytes: its signature no longer
// verifies); --replace-installer serves FILE instead of the installer from the first SIGUSR1 on (an
// installer replaced on the server).
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "DemoPages.h"
#include "support/server/GaCollector.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace {

using zk::test::Request;
using zk::test::Response;
using zk::test::TestServer;

struct Options {
  std::string state;
  std::string installer;
  std::vector<std::string> trustExtra;
  std::string feedDir = ZK_DEMO_FEED_DIR;
  std::string api = ZK_API_HOST;
  std::string download = ZK_DOWNLOAD_HOST;
  std::string analytics = ZK_GA_HOST;
  bool httpOnly = false;
  long long rate = 0;   // per-connection byte rate of the installer route; 0 = unlimited
  std::string report;   // file that receives what the installer route served, at exit
  bool downgrade = false;  // the HTTPS installer route redirects to plain HTTP
  zk::test::Faults field;  // the field's misbehaviours for the installer route
  bool anyField = false;
  std::string replacement;  // served instead of the installer after SIGUSR1
  std::map<std::string, std::string> listenOn;  // host name -> IP address, for NAME=IP
};

// "NAME=IP" sets `host` to NAME and notes where it listens; anything else is the host itself.
void SetHost(Options& opt, std::string& host, const std::string& value) {
  const auto eq = value.find('=');
  host = value.substr(0, eq);
  if (eq != std::string::npos) opt.listenOn[host] = value.substr(eq + 1);
}

int Usage() {
  std::cerr << "usage: zkdemo-service --state DIR --installer FILE [--trust-extra PEM]... [--feed DIR]\n"
               "                      [--api ADDR] [--download ADDR] [--analytics ADDR]\n";
  return 2;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_replace = 0;
void OnSignal(int) { g_stop = 1; }
void OnReplace(int) { g_replace = 1; }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--state" && next(v)) opt.state = v;
    else if (a == "--installer" && next(v)) opt.installer = v;
    else if (a == "--trust-extra" && next(v)) opt.trustExtra.push_back(v);
    else if (a == "--feed" && next(v)) opt.feedDir = v;
    else if (a == "--api" && next(v)) SetHost(opt, opt.api, v);
    else if (a == "--download" && next(v)) SetHost(opt, opt.download, v);
    else if (a == "--analytics" && next(v)) SetHost(opt, opt.analytics, v);
    else if (a == "--http-only") opt.httpOnly = true;
    else if (a == "--rate" && next(v)) opt.rate = std::atoll(v.c_str());
    else if (a == "--report" && next(v)) opt.report = v;
    else if (a == "--downgrade-download") opt.downgrade = true;
    else if (a == "--head-error" && next(v)) opt.field.headErrorStatus = std::atoi(v.c_str()), opt.anyField = true;
    else if (a == "--ignore-range-first" && next(v)) opt.field.ignoreRangeFirst = std::atoi(v.c_str()), opt.anyField = true;
    else if (a == "--ignore-range-every" && next(v)) opt.field.ignoreRangeEvery = std::atoi(v.c_str()), opt.anyField = true;
    else if (a == "--other-range-every" && next(v)) opt.field.otherRangeEvery = std::atoi(v.c_str()), opt.anyField = true;
    else if (a == "--chunked") opt.field.chunked = opt.anyField = true;
    else if (a == "--endless") {
      opt.field.endlessBody = opt.field.ignoreRange = opt.anyField = true;
      if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') opt.field.endlessCeiling = std::atoll(argv[++i]);
    }
    else if (a == "--change-every" && next(v)) opt.field.changeEvery = std::atoi(v.c_str()), opt.anyField = true;
    else if (a == "--replace-installer" && next(v)) opt.replacement = v;
    else return Usage();
  }
  if (opt.state.empty() || opt.installer.empty()) return Usage();

  std::string installer, replacement;
  if (!ReadFile(opt.installer, installer)) {
    std::cerr << "zkdemo-service: cannot read the installer " << opt.installer << "\n";
    return 1;
  }
  if (!opt.replacement.empty() && !ReadFile(opt.replacement, replacement)) {
    std::cerr << "zkdemo-service: cannot read the replacement installer " << opt.replacement << "\n";
    return 1;
  }

  // Certificates: one throw-away CA per state folder. A service restarted on the same folder keeps
  // its CA and certificates, so a client that trusted it before still does.
  std::vector<std::string> hosts = {opt.api};
  for (const auto& h : {opt.download, opt.analytics})
    if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
  auto have = [](const std::string& path) { return access(path.c_str(), R_OK) == 0; };
  bool reuse = have(opt.state + "/trust.pem");
  for (const auto& host : hosts) reuse = reuse && have(opt.state + "/" + host + ".crt") && have(opt.state + "/" + host + ".key");
  zk::test::TestCa ca;
  if (!reuse && !opt.httpOnly) {
    if (!ca.Create(opt.state + "/demo-ca", "Zorkan Demo CA")) {
      std::cerr << "zkdemo-service: cannot create the demo CA in " << opt.state << "\n";
      return 1;
    }
    std::vector<std::string> bundle = {ca.CertPath()};
    for (const auto& extra : opt.trustExtra) bundle.push_back(extra);
    if (access("/etc/ssl/certs/ca-certificates.crt", R_OK) == 0) bundle.push_back("/etc/ssl/certs/ca-certificates.crt");
    if (!zk::test::WriteCaBundle(opt.state + "/trust.pem", bundle)) {
      std::cerr << "zkdemo-service: cannot write " << opt.state << "/trust.pem\n";
      return 1;
    }
    for (const auto& host : hosts) {
      zk::test::CertFiles cert;
      if (!ca.Issue(opt.state + "/" + host, {host}, cert)) {
        std::cerr << "zkdemo-service: cannot issue a certificate for " << host << "\n";
        return 1;
      }
    }
  }

  // The feed: every pr_N.png or pr_N.jpg of the feed folder, in number order.
  std::string feedBase = "https://" + opt.api + "/banner/";
  std::string list;
  std::vector<std::pair<std::string, std::string>> pictures;
  for (int n = 1; n <= 20; ++n) {
    std::string bytes;
    std::string name = "pr_" + std::to_string(n) + ".png";
    if (!ReadFile(opt.feedDir + "/" + name, bytes)) {
      name = "pr_" + std::to_string(n) + ".jpg";
      if (!ReadFile(opt.feedDir + "/" + name, bytes)) break;
    }
    if (!list.empty()) list += ",";
    list += "{\"url\":\"" + feedBase + name + "\",\"md5\":\"" + Md5Hex(bytes) + "\"}";
    pictures.emplace_back(name, std::move(bytes));
  }
  std::string feed = "{\"code\":1,\"message\":\"ok\",\"data\":{\"list\":[" + list + "]}}";

  auto collector = std::make_shared<zk::test::GaCollector>();
  collector->SetCredentials(ZK_GA_MEASUREMENT_ID, ZK_GA_API_SECRET);
  collector->SetEventPrinter([](const std::string& line) { std::cout << "collector: " << line << std::endl; });

  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<TestServer*> plainServers;
  std::vector<TestServer*> installerServers;  // those whose installer route serves the bytes
  auto configure = [&](TestServer& s, const std::string& host, bool tls) {
    if (host == opt.api) {
      s.AddBytes("/downloader/carousel", feed, "application/json");
      for (const auto& p : pictures) {
        const bool jpeg = p.first.size() > 4 && p.first.compare(p.first.size() - 4, 4, ".jpg") == 0;
        s.AddBytes("/banner/" + p.first, p.second, jpeg ? "image/jpeg" : "image/png");
      }
      s.AddHandler("/producturl", [](const Request& r) {
        Response resp;
        resp.body = zk::demo::ProductPage(r.target, resp.status);
        resp.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
        return resp;
      });
    }
    if (host == opt.download) {
      s.AddBytes("/download/zorkan-notes-setup", installer);
      if (opt.rate > 0 || opt.anyField) {
        zk::test::Faults faults = opt.field;
        faults.rateBytesPerSecond = opt.rate;
        s.SetRouteFaults("/download/zorkan-notes-setup", faults);
      }
      s.AddRedirect("/download/latest", "https://" + opt.download + "/download/zorkan-notes-setup", 302);
      if (tls && opt.downgrade)
        s.AddRedirect("/download/zorkan-notes-setup", "http://" + opt.download + "/download/zorkan-notes-setup", 302);
    }
    if (host == opt.analytics) collector->Install(s);
  };

  for (const auto& host : hosts) {
    zk::test::CertFiles cert{opt.state + "/" + host + ".crt", opt.state + "/" + host + ".key"};
    for (int tls = 0; tls < (opt.httpOnly ? 1 : 2); ++tls) {
      auto s = std::make_unique<TestServer>();
      configure(*s, host, tls != 0);
      const auto named = opt.listenOn.find(host);
      const std::string address = named == opt.listenOn.end() ? host : named->second;
      bool ok = tls ? s->Start(address, 443, cert.certPath, cert.keyPath) : s->Start(address, 80);
      if (!ok) {
        std::cerr << "zkdemo-service: cannot listen on " << address << ":" << (tls ? 443 : 80)
                  << " (ports below 1024 need root or a network namespace; scripts/demo.sh sets one up)\n";
        return 1;
      }
      if (!tls) plainServers.push_back(s.get());
      if (host == opt.download && !(tls && opt.downgrade)) installerServers.push_back(s.get());
      servers.push_back(std::move(s));
    }
  }

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  if (!opt.replacement.empty()) signal(SIGUSR1, OnReplace);
  std::ofstream(opt.state + "/ready") << getpid() << "\n";
  std::cout << "zkdemo-service: API " << opt.api << ", downloads " << opt.download << ", analytics "
            << opt.analytics << " (HTTP :80, HTTPS :443); trust " << opt.state << "/trust.pem" << std::endl;
  while (!g_stop) {
    pause();
    if (g_replace && !replacement.empty()) {
      // The installer replaced on the server: every server that serves it (not the downgrade's redirect).
      for (TestServer* s : installerServers) s->AddBytes("/download/zorkan-notes-setup", replacement);
      installer = replacement;
      replacement.clear();
      std::cout << "zkdemo-service: installer replaced by " << opt.replacement << std::endl;
    }
  }
  for (auto& s : servers) s->Stop();
  if (!opt.report.empty()) {
    std::ofstream out(opt.report);
    long long sent = 0;
    for (auto& s : servers) sent += s->BodyBytesSent("/download/zorkan-notes-setup");
    int plainRequests = 0;
    for (TestServer* s : plainServers) plainRequests += s->RequestCount("/download/zorkan-notes-setup");
    out << "installer_size " << installer.size() << "\n" << "installer_bytes_sent " << sent << "\n"
        << "installer_plain_requests " << plainRequests << "\n";
    for (auto& s : servers)
      for (const auto& r : s->RangesServed("/download/zorkan-notes-setup")) out << "range " << r << "\n";
  }
  std::cout << "zkdemo-service: stopped" << std::endl;
  return 0;
}
