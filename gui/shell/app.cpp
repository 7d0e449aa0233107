#include "gui/shell/app.h"

#include <chrono>
#include <future>
#include <memory>

#include "core/net/http_client.h"
#include "core/session/director.h"
#include "core/session/handlers.h"
#include "core/session/xmpp_client.h"
#include "core/storage/ui_thread_check.h"
#include "core/util/file_utils.h"
#include "core/util/log.h"
#include "gui/platform/paint_manager.h"
#include "gui/platform/shadow.h"
#include "gui/shell/skinned_window.h"
#include "gui/signin/signin_worker.h"
#include "gui/signin/subdomain_wnd.h"

namespace ombrelwnd {

namespace {

// How long quitting waits for the server to take the client's goodbye.
constexpr auto kGoodbyeLimit = std::chrono::seconds(3);

// Ends the signed-in session, if any, so that nothing of the core runs on when the program
// returns: the XMPP client says goodbye and stops, the requests under way end (their
// continuations still find the session), then the session goes with its managers and cache.
void EndSession() {
  // A session the sign-in worker is starting is installed before this one ends it.
  SignInWorker::Finish();
  const ombrel::Director* director = ombrel::Director::DefaultDirector();
  std::shared_ptr<ombrel::XmppClient> xmpp =
      director != nullptr ? director->xmpp_client() : nullptr;
  if (xmpp) {
    if (xmpp->connection_state() == ombrel::ConnectionStateHandler::kConnected) {
      auto said = std::make_shared<std::promise<void>>();
      std::future<void> goodbye = said->get_future();
      director->Disconnect([said](bool) { said->set_value(); });
      goodbye.wait_for(kGoodbyeLimit);
    }
    xmpp->Shutdown();
  }
  // A continuation may start a further request; the requests end when none is left.
  do {
    ombrel::HttpClient::PurgeSharedClient();
  } while (!ombrel::HttpClient::WaitUntilIdle(std::chrono::milliseconds(0)));
  ombrel::Director::ResetDefaultDirector(nullptr);
  // Joins the workers of requests that ended since.
  ombrel::HttpClient::PurgeSharedClient();
  if (director != nullptr) ombrel::log("Session ended");
}

}  // namespace

int RunProgram() {
  // The display comes first: the shadow asks it whether the screen can show shadows.
  if (!DuiLib::CPaintManagerUI::SetInstance()) {
    ombrel::log_error("Cannot open the display");
    return 1;
  }
  // Without a compositing screen this fails and windows simply have no shadow.
  CWndShadow::Initialize();
  ombrel::log("App init");
  // The thread whose cache calls the test builds refuse.
  ombrel::RegisterUiThread();
  // Earlier versions left the cache and the registry readable by every local user. A walk over
  // every cached file: on the sign-in worker, first of its work, not before the first window.
  SignInWorker::Run([] { ombrel::FileUtils::SharedFileUtils()->MakeProgramFoldersPrivate(); });
  SubdomainWnd window;
  window.Create(nullptr, "登录团队", kDialogStyle, kWindowExStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                CW_USEDEFAULT, CW_USEDEFAULT);
  window.CenterWindow();
  window.ShowModal();
  EndSession();
  return 0;
}

}  // namespace ombrelwnd
