#include "auth/sso/loopback_receiver.h"

#include "platform/error.h"

#include <httplib.h>

namespace qx::sso {

namespace {

std::string Page(const std::string& heading, const std::string& text)
{
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Orvalis sign-in</title></head>"
           "<body style=\"font-family:sans-serif;margin:3em\"><h1>" +
           heading + "</h1><p>" + text + "</p></body></html>";
}

} // namespace

LoopbackReceiver::LoopbackReceiver(std::string state)
    : server_(std::make_unique<httplib::Server>()), state_(std::move(state))
{
    server_->new_task_queue = [] { return new httplib::ThreadPool(2); };
    server_->set_keep_alive_max_count(4);
    server_->set_read_timeout(10, 0);
    server_->set_payload_max_length(64 * 1024);
    server_->Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        const bool isAnswer = req.has_param("code") || req.has_param("error");
        if (!isAnswer) {
            res.status = 404;
            res.set_content(Page("Not found", "This address only receives the answer of a sign-in."),
                            "text/html; charset=utf-8");
            return;
        }
        if (req.get_param_value("state") != state_) {
            res.status = 400;
            res.set_content(Page("Not this sign-in", "This answer does not belong to the sign-in that is waiting."),
                            "text/html; charset=utf-8");
            return;
        }
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            if (!taken_) {
                taken_ = true;
                first = true;
                answer_ = RedirectAnswer{req.get_param_value("code"), req.get_param_value("state"),
                                         req.get_param_value("error"), req.get_param_value("error_description")};
            }
        }
        arrived_.notify_all();
        res.set_header("Cache-Control", "no-store");
        if (!first)
            res.set_content(Page("Already answered", "This sign-in has already received its answer."),
                            "text/html; charset=utf-8");
        else if (req.has_param("error"))
            res.set_content(Page("Sign-in not completed", "Return to Orvalis: Login to see why."),
                            "text/html; charset=utf-8");
        else
            res.set_content(Page("Answer received", "You can close this window and return to Orvalis: Login."),
                            "text/html; charset=utf-8");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw Error("No local port could be opened to receive the sign-in answer.");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing before the server runs: wait for it, or the
    // destructor could wait forever.
    while (!server_->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackReceiver::~LoopbackReceiver()
{
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string LoopbackReceiver::RedirectURI() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::optional<RedirectAnswer> LoopbackReceiver::Wait(std::chrono::milliseconds slice)
{
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, slice, [this] { return answer_.has_value(); });
    return answer_;
}

} // namespace qx::sso
