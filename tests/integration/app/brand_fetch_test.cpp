// fetchBrand against a loopback HTTP server in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "app/brand.h"

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Answers every request with the given status and body; with `silent`, accepts and never answers.
class BrandServer {
 public:
  BrandServer(int status, std::string body, bool silent = false)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([=, this] {
      for (;;) {
        tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(s, buf, req, ec);
        if (ec) continue;
        targets_.push_back(std::string(req.target()));
        if (silent) {
          held_.push_back(std::move(s));
          continue;
        }
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "application/json");
        res.body() = body;
        res.prepare_payload();
        http::write(s, res, ec);
      }
    });
  }
  ~BrandServer() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<std::string> targets_;

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<tcp::socket> held_;
};

TEST(BrandFetch, Answers) {
  struct Case {
    int status;
    const char* body;
    const char* name;
    const char* message;
  } cases[] = {
      {200, R"({"name":"Acme","message":"Hello\nthere","extra":true})", "Acme", "Hello\nthere"},
      {200, R"({"name":"Acme","message":3})", "Acme", ""},
      {200, "<html>not json</html>", "", ""},
      {404, R"({"name":"Acme"})", "", ""},
      {500, R"({"name":"Acme"})", "", ""},
  };
  for (const auto& c : cases) {
    BrandServer s(c.status, c.body);
    auto b = app::fetchBrand(s.url(), "acme/x", 3000ms);
    EXPECT_EQ(b.Name, c.name) << c.body;
    EXPECT_EQ(b.Message, c.message) << c.body;
    ASSERT_EQ(s.targets_.size(), 1u);
    EXPECT_EQ(s.targets_[0], "/api/b/acme%2Fx");
  }
}

TEST(BrandFetch, EmptySlugMakesNoRequest) {
  BrandServer s(200, R"({"name":"Acme"})");
  EXPECT_EQ(app::fetchBrand(s.url(), "").Name, "");
  EXPECT_TRUE(s.targets_.empty());
}

TEST(BrandFetch, ASilentServerGivesUpWithinTheBudget) {
  BrandServer s(200, "", /*silent=*/true);
  auto start = std::chrono::steady_clock::now();
  auto b = app::fetchBrand(s.url(), "acme", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(b.Name, "");
}

}  // namespace
