// The upload window and the feedback window: the preview's geometry and the error words by
// tables, then both windows against the real core signed in as ann to the demo team on the
// project's peers (the file chooser answered through the layer's hook).

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/constants.h"
#include "gui/dialogs/feedback_wnd.h"
#include "gui/dialogs/request_errors.h"
#include "gui/dialogs/upload_file_wnd.h"
#include "gui/platform/button.h"
#include "gui/platform/container.h"
#include "gui/platform/dialogs.h"
#include "gui/platform/edit.h"
#include "gui/platform/picture.h"
#include "gui_test_support.h"
#include "main_window_fixture.h"
#include "tests/demo/scripted_member.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using guitest::Driver;
using namespace maintest;

constexpr char kUploadWindow[] = "UploadFileWnd";
constexpr char kFeedbackWindow[] = "FeedbackWnd";
constexpr char kDefaultIcon[] = "file_type/file_type_default.png";

TEST(UploadPieces, PicturesAreFittedIntoTheSquareAndCentredInTheArea) {
  const struct {
    int width, height;
    int fitted_width, fitted_height, left, top;
  } cases[] = {
      {640, 320, 160, 80, 152, 45},
      {100, 400, 40, 160, 212, 5},
      {160, 160, 160, 160, 152, 5},
      {33, 33, 160, 160, 152, 5},
      {161, 160, 160, 159, 152, 5},
      // Unreadable: the whole square.
      {0, 0, 160, 160, 152, 5},
      {0, 50, 160, 160, 152, 5},
      // Sizes a header may declare must not overflow the arithmetic.
      {INT_MAX, INT_MAX / 2, 160, 79, 152, 45},
      // A sliver of a picture is still one pixel wide.
      {3, INT_MAX, 1, 160, 232, 5},
  };
  for (const auto& c : cases) {
    const ombrelwnd::PreviewBox box = ombrelwnd::FitPreview(c.width, c.height);
    EXPECT_EQ(box.width, c.fitted_width) << c.width << "x" << c.height;
    EXPECT_EQ(box.height, c.fitted_height) << c.width << "x" << c.height;
    EXPECT_EQ(box.left, c.left) << c.width << "x" << c.height;
    EXPECT_EQ(box.top, c.top) << c.width << "x" << c.height;
  }
}

TEST(UploadPieces, FailuresAreToldInWords) {
  const struct {
    const char* error;
    const char* words;
  } cases[] = {
      {"PERMISSION_DENIED", "你没有权限进行这项操作"},
      {"INVALID_INPUT", "服务拒绝了这次请求，内容不符合要求"},
      {"SIGNATURE_ERROR", "登录已失效，请重新登录"},
      {"UNKNOWN ERROR 4321", "服务拒绝了请求（代码 4321）"},
      {"HTTP status 502", "服务暂时无法处理（HTTP 502）"},
      {"cannot read /tmp/a.txt: No such file or directory", "无法读取这个文件"},
      {"cannot upload /tmp/a.iso: larger than 104857600 bytes", "文件太大，无法上传"},
      {"the name contains the form boundary", "文件名或内容中有无法发送的字符"},
      {"Couldn't connect to server", "无法连接到服务器，请检查网络后重试"},
      {"", "无法连接到服务器，请检查网络后重试"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ombrelwnd::RequestErrorWords(c.error), c.words) << c.error;
  }
  EXPECT_EQ(ombrelwnd::UploadFailedText("计划.txt", "PERMISSION_DENIED"),
            "文件“计划.txt”上传失败：你没有权限进行这项操作");
  EXPECT_EQ(ombrelwnd::FeedbackFailedText("INVALID_INPUT"),
            "提交失败：服务拒绝了这次请求，内容不符合要求");
}

void WritePng(const std::string& file, int w, int h) {
  ASSERT_TRUE(guitest::WriteGradientPng(file, w, h)) << file;
}

void WriteText(const std::string& file, const std::string& text) {
  fs::create_directories(fs::path(file).parent_path());
  ombreltest::WriteFile(file, text);
}

// A control of a dialog; UI thread.
DuiLib::CControlUI* DialogControl(HWND window, const std::string& name) {
  DuiLib::CPaintManagerUI* manager = DuiLib::testhooks::PaintManagerOf(window);
  return manager != nullptr ? manager->FindControl(name) : nullptr;
}

// Some control under `root` shows a text holding `part`; UI thread.
bool ShowsText(DuiLib::CControlUI* root, const std::string& part) {
  if (root == nullptr) return false;
  if (root->GetText().find(part) != std::string::npos) return true;
  if (auto* container = dynamic_cast<DuiLib::CContainerUI*>(root)) {
    for (int i = 0; i < container->GetCount(); ++i) {
      if (ShowsText(container->GetItemAt(i), part)) return true;
    }
  }
  return false;
}

// The process's current folder for the life of the object.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const fs::path& folder) : old_(fs::current_path()) {
    fs::create_directories(folder);
    fs::current_path(folder);
  }
  ~ScopedCurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class UploadFeedbackTest : public MainWindowTest {
 protected:
  void TearDown() override {
    DuiLib::SetOpenFileHook(nullptr);
    MainWindowTest::TearDown();
  }

  // Requests to the Web API whose path is `path`.
  int Requests(const std::string& method, const std::string& path) {
    int count = 0;
    for (const auto& entry : peers_->web().Log()) {
      if (entry["method"] == method && entry["path"] == path) ++count;
    }
    return count;
  }

  // The chooser answers `path` (nothing: a cancel) and records what it was offered.
  void AnswerChooser(std::optional<std::string> path) {
    DuiLib::SetOpenFileHook([this, path](const std::vector<DuiLib::FileFilter>& filters,
                                         int index) -> std::optional<std::string> {
      offered_ = filters;
      offered_index_ = index;
      return path;
    });
  }

  // Opens the upload window from the main window for the conversation `item`.
  bool OpenUploadWindow(Driver& d, const std::string& item, const std::string& id) {
    return Select(d, item) &&
           d.WaitUntil([&] { return Main() != nullptr && Main()->current_session_id() == id; }) &&
           d.Click("upload_btn") && d.WaitForWindow(kUploadWindow);
  }

  bool OpenFeedbackWindow(Driver& d) {
    d.ChooseMenuCommand(ombrelwnd::kCmdFeedback);
    return d.WaitForTrayIcon() && d.ClickTray(WM_RBUTTONUP) && d.WaitForWindow(kFeedbackWindow);
  }

  std::vector<DuiLib::FileFilter> offered_;
  int offered_index_ = -1;
};

// Every file is read by its full path, wherever the process's current folder is: there, a
// file of the same name with another size or content lies in wait.
TEST_F(UploadFeedbackTest, ThePreviewShowsThePictureFittedOrTheFileTypesIcon) {
  const std::string files = temp_.File("files");
  const std::string decoys = temp_.File("decoys");
  WritePng(files + "/wide.png", 640, 320);
  WritePng(decoys + "/wide.png", 100, 100);
  WritePng(files + "/tall.PNG", 100, 400);
  WritePng(decoys + "/tall.PNG", 400, 100);
  WriteText(files + "/photo.jpg", "not a picture at all");
  WritePng(decoys + "/photo.jpg", 300, 100);
  WritePng(files + "/b.Png", 50, 50);
  WriteText(files + "/b.jpeg", "jpeg");
  WriteText(files + "/接口说明 v2.pdf", "%PDF-1.4");
  WriteText(files + "/dir.v2/README", "no extension");

  const struct {
    std::string path, name;
    bool picture;
    int width, height, left, top;
    std::string image;  // for a file that is no picture
  } cases[] = {
      {files + "/wide.png", "wide.png", true, 160, 80, 152, 45, ""},
      {files + "/tall.PNG", "tall.PNG", true, 40, 160, 212, 5, ""},
      {files + "/photo.jpg", "photo.jpg", true, 160, 160, 152, 5, ""},
      // Other spellings of picture extensions are files; the skin has no icon for them.
      {files + "/b.Png", "b.Png", false, 0, 0, 0, 0, kDefaultIcon},
      {files + "/b.jpeg", "b.jpeg", false, 0, 0, 0, 0, kDefaultIcon},
      {files + "/接口说明 v2.pdf", "接口说明 v2.pdf", false, 0, 0, 0, 0,
       "file_type/file_type_pdf.png"},
      {files + "/dir.v2/README", "README", false, 0, 0, 0, 0, kDefaultIcon},
  };
  const ScopedCurrentDir elsewhere(decoys);
  size_t shown = 0;
  Driver::Run(
      [&] {
        for (const auto& c : cases) {
          ombrelwnd::WindowManager::Instance()->ShowUploadFileWnd(kDesign, c.path, 1);
          // Once open, a second request does nothing.
        }
        return 0;
      },
      [&](Driver& d) {
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          HWND window = nullptr;
          ASSERT_TRUE(d.WaitUntil([&] {
            window = FindWindowW(kUploadWindow, nullptr);
            return window != nullptr && IsWindowVisible(window);
          }));
          // A picture is decoded off the UI thread and comes a moment later; a file that only
          // looks like one by its name never does.
          const bool decodes = c.picture && c.name != "photo.jpg";
          if (decodes) {
            ASSERT_TRUE(d.WaitUntil([&] {
              auto* preview =
                  dynamic_cast<DuiLib::CButtonUI*>(DialogControl(window, "preview_file"));
              return preview != nullptr &&
                     DuiLib::PicturePathOf(preview->GetNormalImage()) == c.path;
            }));
          }
          d.OnUi([&] {
            EXPECT_EQ(DialogControl(window, "file_name_edit")->GetText(), c.name);
            auto* preview = dynamic_cast<DuiLib::CButtonUI*>(DialogControl(window, "preview_file"));
            ASSERT_NE(preview, nullptr);
            if (c.picture) {
              EXPECT_EQ(DuiLib::PicturePathOf(preview->GetNormalImage()),
                        decodes ? c.path : std::string());
              EXPECT_EQ(preview->GetFixedWidth(), c.width);
              EXPECT_EQ(preview->GetFixedHeight(), c.height);
              EXPECT_EQ(preview->GetPadding().left, c.left);
              EXPECT_EQ(preview->GetPadding().top, c.top);
              // Laid out where the padding says, inside the area.
              const RECT area = DialogControl(window, "preview_area")->GetPos();
              EXPECT_EQ(preview->GetPos().left - area.left, c.left);
              EXPECT_EQ(preview->GetPos().top - area.top, c.top);
            } else {
              EXPECT_EQ(preview->GetNormalImage(), c.image);
            }
            // Nothing opens while one is open.
            ombrelwnd::WindowManager::Instance()->ShowUploadFileWnd(kGeneral, files, 2);
            EXPECT_NE(ombrelwnd::WindowManager::Instance()->upload_file_wnd, nullptr);
          });
          if (c.name == "wide.png") d.SavePng("upload_file_wnd_picture");
          if (c.name == "接口说明 v2.pdf") d.SavePng("upload_file_wnd_file");
          // Cancel and close alike end the window without sending anything.
          ASSERT_TRUE(d.Click(shown % 2 == 0 ? "cancel_btn" : "close_btn"));
          ASSERT_TRUE(d.WaitUntil([&] { return !IsWindow(window); }));
          ++shown;
        }
      });
  EXPECT_EQ(shown, std::size(cases));
  EXPECT_EQ(ombrelwnd::WindowManager::Instance()->upload_file_wnd, nullptr);
  EXPECT_TRUE(peers_->web().Uploads().empty());
}

// The file goes under the name typed in the edit, read from its full path byte for byte even
// when the current folder holds another file of that name, into the open conversation: a
// channel's as "1-", a direct conversation's as "2-". Its message then shows in the view.
TEST_F(UploadFeedbackTest, TheFileGoesUnderTheEditedNameAndItsMessageAppears) {
  const std::string files = temp_.File("files");
  const std::string decoys = temp_.File("decoys");
  // Every byte value, so no text handling goes unseen.
  std::string bytes = "季度计划\r\n";
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  WriteText(files + "/plan v1.txt", bytes);
  WriteText(decoys + "/plan v1.txt", "the wrong file");
  WritePng(files + "/mock-up.png", 640, 320);
  WriteText(decoys + "/mock-up.png", "the wrong picture");
  const struct {
    std::string item, id, file, typed_name, addition, part_type;
  } cases[] = {
      {ChannelItem(kDesign), kDesign, files + "/plan v1.txt", "季度计划.txt",
       std::string("1-") + kDesign, "Content-Type: text/plain"},
      {ImItem(kImBob), kImBob, files + "/mock-up.png", "", std::string("2-") + kImBob,
       "Content-Type: image/png"},
  };
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));

    // A cancelled chooser opens nothing.
    AnswerChooser(std::nullopt);
    ASSERT_TRUE(Select(d, ChannelItem(kDesign)));
    ASSERT_TRUE(d.Click("upload_btn"));
    // A marker: the click has been handled once the UI thread runs this.
    d.OnUi([] {});
    EXPECT_EQ(d.TopmostClass(), kMainWindow);
    ASSERT_EQ(offered_.size(), 1u);
    EXPECT_EQ(offered_[0].description, "所有文件");
    // "*.*", every file, as the layer reads it.
    EXPECT_EQ(offered_[0].patterns, std::vector<std::string>{"*"});
    EXPECT_EQ(offered_index_, 0);

    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      const std::string stored_name =
          c.typed_name.empty() ? fs::path(c.file).filename().string() : c.typed_name;
      AnswerChooser(c.file);
      ASSERT_TRUE(OpenUploadWindow(d, c.item, c.id));
      // The chooser made the file's folder the current one; the window must not need it.
      const ScopedCurrentDir elsewhere(decoys);
      if (!c.typed_name.empty()) {
        ASSERT_TRUE(d.Type("file_name_edit", c.typed_name));
      }
      EXPECT_EQ(d.Text("file_name_edit"), stored_name);
      d.SavePng(c.typed_name.empty() ? "upload_file_wnd_im" : "upload_file_wnd_renamed");
      ASSERT_TRUE(d.Click("upload_btn"));
      // Closed at once, before any answer.
      ASSERT_TRUE(d.WaitWindowGone(kUploadWindow));
      EXPECT_EQ(ombrelwnd::WindowManager::Instance()->upload_file_wnd, nullptr);

      // Its message shows in the open conversation once the service has it (no file of the
      // demo has this name).
      ASSERT_TRUE(d.WaitUntil([&] {
        return Main()->current_session_id() == c.id &&
               ShowsText(Control("chat_display"), stored_name);
      }));
      const nlohmann::json uploads = peers_->web().Uploads();
      ASSERT_FALSE(uploads.empty());
      const nlohmann::json& upload = uploads.back();
      EXPECT_EQ(upload["name"], stored_name);
      EXPECT_EQ(upload["addition"], c.addition);
      EXPECT_EQ(upload["uid"], kAnnUid);
      EXPECT_TRUE(peers_->web().StoredUpload(upload["id"]) == ombreltest::ReadFile(c.file))
          << "the stored bytes differ from the file's";
      bool labelled = false;
      for (const auto& part : upload["parts"]) {
        for (const auto& line : part["headers"]) labelled |= line == c.part_type;
      }
      EXPECT_TRUE(labelled) << upload["parts"].dump();
    }
    d.SavePng("upload_file_shown");
    EXPECT_EQ(peers_->web().Uploads().size(), std::size(cases));
  });
}

// What ann and the demo's bob said over the chat link is in the service's history too: the sync
// that follows an upload keeps it, and so does a start over the same cache, in order.
TEST_F(UploadFeedbackTest, MessagesOverTheChatLinkStayThroughAnUploadAndARestart) {
  WriteText(temp_.File("files/会议纪要.txt"), "notes");
  const std::optional<ombreltest::ScriptedMember::Script> script =
      ombreltest::ScriptedMember::FromTeam(ombreltest::DemoTeam());
  ASSERT_TRUE(script.has_value());
  ombreltest::ScriptedMember bob(peers_->xmpp(), *script);
  ASSERT_TRUE(bob.Start());
  const std::vector<std::string> said = {"早上好", "接口文档我看完了"};
  // Each text, then bob's answer, which quotes it (its emoji shows as a picture).
  std::vector<std::string> exchanged;
  for (const std::string& text : said) {
    exchanged.push_back(text);
    exchanged.push_back("「" + text + "」");
  }
  const auto shown_in_order = [](const std::vector<std::string>& shown,
                                 const std::vector<std::string>& texts) {
    auto at = shown.begin();
    for (const std::string& text : texts) {
      at = std::find_if(at, shown.end(),
                        [&](const std::string& s) { return s.find(text) != std::string::npos; });
      if (at == shown.end()) return false;
      ++at;
    }
    return true;
  };
  std::vector<std::string> expected = exchanged;
  expected.push_back("会议纪要.txt");
  std::vector<std::string> before_restart;
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(Select(d, ImItem(kImBob)));
    ASSERT_TRUE(d.WaitUntil([] { return Opened(kImBob); }));
    for (size_t i = 0; i < said.size(); ++i) {
      ASSERT_TRUE(d.Type("chat_input", said[i]));
      ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
      const std::vector<std::string> so_far(exchanged.begin(), exchanged.begin() + 2 * (i + 1));
      ASSERT_TRUE(d.WaitUntil([&] { return shown_in_order(ShownTexts(), so_far); }));
    }
    AnswerChooser(temp_.File("files/会议纪要.txt"));
    ASSERT_TRUE(OpenUploadWindow(d, ImItem(kImBob), kImBob));
    ASSERT_TRUE(d.Click("upload_btn"));
    ASSERT_TRUE(d.WaitWindowGone(kUploadWindow));
    // The view is loaded again from the cache once the sync after the upload has stored its
    // page.
    ASSERT_TRUE(d.WaitUntil([&] { return ShowsText(Control("chat_display"), "会议纪要.txt"); }));
    d.OnUi([&] { before_restart = ShownTexts(); });
    EXPECT_TRUE(shown_in_order(before_restart, expected)) << testing::PrintToString(before_restart);
    d.SavePng("upload_after_link_messages");
  });

  // The program starts again over the same data.
  ASSERT_TRUE(ombrel::HttpClient::WaitUntilIdle(std::chrono::seconds(30)));
  ombrel::Director::ResetDefaultDirector(nullptr);
  ASSERT_NO_FATAL_FAILURE(StartSession());
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(Select(d, ImItem(kImBob)));
    // The sync that follows the open loads the view again from the cache: wait for the view
    // that holds every message rather than for the first one that shows anything.
    std::vector<std::string> shown;
    EXPECT_TRUE(d.WaitUntil([&] {
      shown = ShownTexts();
      return Opened(kImBob) && shown_in_order(shown, expected);
    })) << testing::PrintToString(shown);
    EXPECT_EQ(shown, before_restart);
  });
}

// A refusal of the file-box is told in words that name the file; nothing shows in the view.
TEST_F(UploadFeedbackTest, ARefusedUploadIsToldInAMessageBox) {
  WriteText(temp_.File("files/计划.txt"), "plan");
  peers_->web().Script({{"method", "POST"},
                        {"path", "/upload"},
                        {"host", ombrel::kFileBoxHost},
                        {"body", nlohmann::json{{"code", 1005}}.dump()}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    AnswerChooser(temp_.File("files/计划.txt"));
    ASSERT_TRUE(OpenUploadWindow(d, ChannelItem(kDesign), kDesign));
    // No name, or blanks only, by the button or by Enter: nothing goes, the window stays and
    // says why, and the edit takes the focus. A name typed again takes the words away.
    const HWND window = d.Window(kUploadWindow);
    const auto said = [&] {
      DuiLib::CControlUI* label = DialogControl(window, "error_label");
      return label != nullptr && label->IsVisible() ? label->GetText() : std::string();
    };
    for (const char* blank : {"", " ", "   ", "\u3000\u3000", " \u00A0 "}) {
      for (const bool by_enter : {false, true}) {
        SCOPED_TRACE(std::string("\"") + blank + (by_enter ? "\" and Enter" : "\" and 上传"));
        ASSERT_TRUE(d.Type("file_name_edit", "x"));
        d.OnUi([&] { EXPECT_EQ(said(), ""); });
        ASSERT_TRUE(d.Type("file_name_edit", blank));
        ASSERT_TRUE(by_enter ? d.PressKey(GDK_KEY_Return) : d.Click("upload_btn"));
        ASSERT_TRUE(d.WaitUntil([&] {
          DuiLib::CControlUI* edit = DialogControl(window, "file_name_edit");
          return edit != nullptr && edit->IsFocused() && said() == ombrelwnd::kNoFileNameText;
        }));
        EXPECT_EQ(d.TopmostClass(), kUploadWindow);
      }
    }
    d.SavePng("upload_file_wnd_no_name");
    ASSERT_TRUE(d.Type("file_name_edit", "计划.txt"));
    d.OnUi([&] { EXPECT_EQ(said(), ""); });
    // Enter sends a name as the button does.
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return));
    ASSERT_TRUE(d.WaitWindowGone(kUploadWindow));
    std::string text;
    ASSERT_TRUE(d.WaitForMessageBox(&text));
    EXPECT_EQ(text, "文件“计划.txt”上传失败：你没有权限进行这项操作");
    EXPECT_TRUE(peers_->web().Uploads().empty());
    EXPECT_EQ(Requests("POST", "/upload"), 1);
    d.OnUi([] { EXPECT_FALSE(ShowsText(Control("chat_display"), "计划.txt")); });
  });
}

// What is typed is sent as typed, blanks and line breaks too, with the client's fixed title;
// the window closes once the service has it. An empty edit sends nothing.
TEST_F(UploadFeedbackTest, FeedbackArrivesAsTypedAndTheWindowCloses) {
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(OpenFeedbackWindow(d));
    const HWND window = d.Window(kFeedbackWindow);
    // Nothing typed: the edit takes the focus, nothing goes out.
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(d.WaitUntil([&] { return DialogControl(window, "feedback_edit")->IsFocused(); }));
    EXPECT_EQ(d.TopmostClass(), kFeedbackWindow);
    // Blanks and a line break only.
    ASSERT_TRUE(d.Type("feedback_edit", " "));
    ASSERT_TRUE(d.PressKey(GDK_KEY_Return, true));
    ASSERT_TRUE(d.PressKey(GDK_KEY_space));
    EXPECT_EQ(d.Text("feedback_edit"), " \n ");
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(d.WaitWindowGone(kFeedbackWindow));
    EXPECT_EQ(ombrelwnd::WindowManager::Instance()->feedback_wnd, nullptr);

    ASSERT_TRUE(OpenFeedbackWindow(d));
    ASSERT_TRUE(d.Type("feedback_edit", "希望加上深色模式 <b>&amp;</b>"));
    d.SavePng("feedback_wnd");
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(d.WaitWindowGone(kFeedbackWindow));

    const nlohmann::json sent = peers_->web().Feedback();
    ASSERT_EQ(sent.size(), 2u) << sent.dump();
    const char* texts[] = {" \n ", "希望加上深色模式 <b>&amp;</b>"};
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]["desc"], texts[i]);
      EXPECT_EQ(sent[i]["title"], "Windows Feedback");
      EXPECT_EQ(sent[i]["path"], "");
      EXPECT_EQ(sent[i]["uid"], kAnnUid);
    }
    EXPECT_EQ(Requests("POST", "/api/feedback"), 2);

    // Cancelled or closed, nothing goes.
    for (const char* button : {"cancel_btn", "close_btn"}) {
      ASSERT_TRUE(OpenFeedbackWindow(d));
      ASSERT_TRUE(d.Type("feedback_edit", "算了"));
      ASSERT_TRUE(d.Click(button));
      ASSERT_TRUE(d.WaitWindowGone(kFeedbackWindow)) << button;
    }
    EXPECT_EQ(Requests("POST", "/api/feedback"), 2);
  });
}

// While the report travels its button cannot send it again and the text cannot change; a
// refusal keeps the window and the text and says why; sending again works.
TEST_F(UploadFeedbackTest, ARefusedFeedbackKeepsTheWindowAndTheTextWithAnErrorLine) {
  peers_->web().Script({{"method", "POST"},
                        {"path", "/api/feedback"},
                        {"hold", "feedback"},
                        {"body", nlohmann::json{{"code", 401}}.dump()}});
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    ASSERT_TRUE(OpenFeedbackWindow(d));
    const HWND window = d.Window(kFeedbackWindow);
    const std::string text = "上传大文件时卡住了";
    ASSERT_TRUE(d.Type("feedback_edit", text));
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(peers_->web().WaitParked("feedback"));
    d.OnUi([&] {
      DuiLib::CControlUI* save = DialogControl(window, "save_btn");
      EXPECT_FALSE(save->IsEnabled());
      EXPECT_EQ(save->GetText(), "正在提交...");
      save->Activate();
      EXPECT_TRUE(
          dynamic_cast<DuiLib::CEditUI*>(DialogControl(window, "feedback_edit"))->IsReadOnly());
    });
    d.OnUi([] {});
    EXPECT_EQ(Requests("POST", "/api/feedback"), 1);

    peers_->web().Release("feedback");
    ASSERT_TRUE(d.WaitUntil([&] { return DialogControl(window, "error_label")->IsVisible(); }));
    EXPECT_EQ(d.TopmostClass(), kFeedbackWindow);
    EXPECT_EQ(d.Text("error_label"), "提交失败：服务拒绝了这次请求，内容不符合要求");
    EXPECT_EQ(d.Text("feedback_edit"), text);
    EXPECT_EQ(d.Text("save_btn"), "提交");
    d.SavePng("feedback_refused");
    EXPECT_TRUE(peers_->web().Feedback().empty());

    // The rule is used up: the next try reaches the service and closes the window.
    ASSERT_TRUE(d.Click("save_btn"));
    ASSERT_TRUE(d.WaitWindowGone(kFeedbackWindow));
    const nlohmann::json sent = peers_->web().Feedback();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["desc"], text);
  });
}

}  // namespace
