// The C interface of the authentication component (liborvalis_authentication.so).
#include "auth/sso/authentication_component.h"

#include "auth/sso/sign_in_flow.h"

#include <atomic>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>

// State shared between the caller's thread and `worker`. The two flags are atomic because one
// thread writes them while the other reads; the handler and its context are set at creation,
// before a worker exists.
struct qxauth_session {
    qxauth_event onResult = nullptr;
    void* context = nullptr;
    std::string authType;
    bool tokenRefresh = true;      // nothing is kept between sign-ins, so there is nothing to refresh
    std::uint64_t ownerWindow = 0; // the browser is a program of its own: kept for the record only
    std::atomic<bool> cancelled{false};
    std::atomic<bool> running{false};
    std::thread worker;

    // The join is required, since destroying a joinable std::thread ends the program. It waits for
    // the thread that runs the handler, so a handler must not destroy its own session: the thread
    // would wait for itself.
    ~qxauth_session()
    {
        cancelled = true;
        if (worker.joinable())
            worker.join();
    }
};

namespace {

int Fail(qxauth_error* error, const std::string& text)
{
    if (error) {
        // strncpy writes no terminator when the text fills the space, so the last byte is set by
        // hand and longer text is cut.
        std::strncpy(error->text, text.c_str(), sizeof error->text - 1);
        error->text[sizeof error->text - 1] = 0;
    }
    return QXAUTH_FAILED;
}

int Ok(qxauth_error* error)
{
    if (error)
        error->text[0] = 0;
    return QXAUTH_OK;
}

// deployment.ini in the folder this library was loaded from (the program's).
std::string DeploymentFile()
{
    Dl_info info{};
    // dladdr looks up an address inside this library, so the path found is the library's and not
    // the working folder's: "/opt/q/lib.so" gives "/opt/q/deployment.ini". A failed lookup or a
    // path without "/" leaves the bare file name.
    if (::dladdr(reinterpret_cast<void*>(&qxauth_interface_version), &info) == 0 || !info.dli_fname)
        return "deployment.ini";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "deployment.ini";
}

// Exceptions must not cross into C callers, so each one becomes a return code with a text here.
// bad_alloc comes first because it is also a std::exception and would otherwise be caught by the
// next handler.
template <typename F>
int Guarded(qxauth_error* error, F&& f)
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return Fail(error, "Out of memory.");
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    } catch (...) {
        return Fail(error, "Unexpected failure in the authentication component.");
    }
}

} // namespace

extern "C" {
// The C interface keeps C's names. NOLINTBEGIN(readability-identifier-naming)

QXAUTH_EXPORT int qxauth_interface_version(void) { return QXAUTH_INTERFACE_VERSION; }

QXAUTH_EXPORT int qxauth_session_create(qxauth_event on_result, void* context, qxauth_session** session,
                                        qxauth_error* error)
{
    if (!session)
        return Fail(error, "No place for the session was given.");
    *session = nullptr;
    if (!on_result)
        return Fail(error, "No result handler was given.");
    return Guarded(error, [&] {
        auto s = std::make_unique<qxauth_session>();
        s->onResult = on_result;
        s->context = context;
        *session = s.release();
        // Ownership passes to the caller only once nothing more can throw; until then `*session`
        // stays null.
        return Ok(error);
    });
}

QXAUTH_EXPORT void qxauth_session_destroy(qxauth_session* session) { delete session; }

QXAUTH_EXPORT int qxauth_set_auth_type(qxauth_session* session, const char* auth_type, qxauth_error* error)
{
    if (!session)
        return Fail(error, "No session.");
    if (!auth_type || !*auth_type)
        return Fail(error, "No authentication type was given.");
    return Guarded(error, [&] {
        session->authType = auth_type;
        return Ok(error);
    });
}

QXAUTH_EXPORT int qxauth_set_token_refresh(qxauth_session* session, int refresh, qxauth_error* error)
{
    if (!session)
        return Fail(error, "No session.");
    session->tokenRefresh = refresh != 0;
    return Ok(error);
}

QXAUTH_EXPORT int qxauth_set_owner_window(qxauth_session* session, uint64_t window, qxauth_error* error)
{
    if (!session)
        return Fail(error, "No session.");
    session->ownerWindow = window;
    return Ok(error);
}

QXAUTH_EXPORT int qxauth_authorize(qxauth_session* session, const char* tenant_id, const char* application_id,
                                   qxauth_error* error)
{
    if (!session)
        return Fail(error, "No session.");
    if (session->running)
        return Fail(error, "A sign-in is already in progress.");
    return Guarded(error, [&] {
        if (session->worker.joinable())
            session->worker.join(); // the previous sign-in has reported
        // Settings are read and the flow prepared on the caller's thread, so an exception there is
        // returned by this call and not through the handler. The worker's copy of the shared
        // pointer keeps the flow alive after this function returns.
        auto flow =
            std::make_shared<qx::sso::SignInFlow>(qx::sso::ReadSignInSettings(DeploymentFile()),
                                                  tenant_id ? tenant_id : "", application_id ? application_id : "");
        flow->Prepare();
        // Set before the thread starts: set afterwards, it could overwrite the false of a worker
        // that had already finished.
        session->running = true;
        try {
            session->worker = std::thread([session, flow] {
                const qx::sso::SignInOutcome out = flow->Run(session->cancelled);
                if (!session->cancelled) {
                    // The strings point into `out`, so they are valid only during the handler; a
                    // caller that needs them later must copy them.
                    const qxauth_result result{out.authorised ? 1 : 0, out.message.c_str(), out.userName.c_str(),
                                               out.userId.c_str(),     out.tenant.c_str(),  out.client.c_str(),
                                               out.expiry.c_str()};
                    session->onResult(session->context, &result);
                }
                // Cleared after the handler returns, so a new authorize call from inside the
                // handler is turned down and never reaches the join on its own thread.
                session->running = false;
            });
        } catch (...) {
            // No worker exists to clear the flag when the thread cannot be started.
            session->running = false;
            throw;
        }
        return Ok(error);
    });
}

// NOLINTEND(readability-identifier-naming)
} // extern "C"
