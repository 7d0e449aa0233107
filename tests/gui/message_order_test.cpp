// The order of a conversation in the main window: messages of one second keep the order in
// which the service and the link gave them, as they arrive, after the start-up chain reloads the
// list and when the conversation is opened again.

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/model/message.h"
#include "core/util/unique_id.h"
#include "gui/platform/container.h"
#include "gui/platform/markup.h"
#include "gui/platform/text.h"
#include "gui/shell/window_messages.h"
#include "main_window_fixture.h"

namespace {

using guitest::Driver;
using namespace maintest;
using nlohmann::json;
using ombrel::Message;

constexpr int kDemoMessagesWithBob = 2;

// Ann asks and Bob answers, ten messages within one second.
std::vector<std::string> QuestionsAndAnswers() {
  std::vector<std::string> texts;
  for (int i = 1; i <= 5; ++i) {
    texts.push_back("第" + std::to_string(i) + "个问题？");
    texts.push_back("第" + std::to_string(i) + "个回答。");
  }
  return texts;
}

// The last `count` texts shown.
std::vector<std::string> LastShown(Driver& d, size_t count) {
  std::vector<std::string> texts;
  d.OnUi([&] { texts = ShownTexts(); });
  if (texts.size() > count) texts.erase(texts.begin(), texts.end() - static_cast<long>(count));
  return texts;
}

class MessageOrderTest : public MainWindowTest {
 protected:
  json Patch() override {
    const long long second = static_cast<long long>(std::time(nullptr)) - 60;
    const std::vector<std::string> texts = QuestionsAndAnswers();
    json messages = json::array();
    for (size_t i = 0; i < texts.size(); ++i) {
      messages.push_back({{"_id", "7e4d00000000000000f0" + std::to_string(1000 + i)},
                          {"from", {{"uid", i % 2 == 0 ? kAnnUid : kBobUid}, {"type", 1}}},
                          {"to", {{"id", kImBob}, {"type", 2}}},
                          {"type", 1},
                          {"client", 14},
                          {"body", {{"content", texts[i]}}},
                          {"created_at", second}});
    }
    return {{"messages", messages}};
  }
};

TEST_F(MessageOrderTest, MessagesOfOneSecondKeepTheirOrderLiveAfterAReloadAndWhenReopened) {
  const std::vector<std::string> texts = QuestionsAndAnswers();
  const int seeded = kDemoMessagesWithBob + static_cast<int>(texts.size());
  auto bob = Bob();
  Driver::Run(ShowMainWindow, [&](Driver& d) {
    ASSERT_TRUE(WaitForList(d));
    // The start-up chain has stored the recent messages and reloaded the list.
    ASSERT_TRUE(d.WaitUntil([] { return Shown(ChannelItem(kChatter) + "_num_unread_id"); }));
    ASSERT_TRUE(d.Click(ImItem(kImBob)));
    ASSERT_TRUE(d.WaitUntil([&] {
      return Main()->current_session_id() == kImBob && DisplayItems() == seeded;
    })) << DisplayCount(d);
    EXPECT_EQ(LastShown(d, texts.size()), texts) << "opened";

    // Four more from Bob at once, within a second of their own.
    std::vector<std::string> all = texts;
    for (int i = 1; i <= 4; ++i) {
      all.push_back("补充" + std::to_string(i));
      bob->SendRaw(Message::XmppTextMessage(Message::kChannelTypeIM, kImBob, kAnnUid, all.back(),
                                            std::to_string(ombrel::UniqueTimestamp())));
    }
    const int total = seeded + 4;
    ASSERT_TRUE(d.WaitUntil([&] { return DisplayItems() == total; })) << DisplayCount(d);
    EXPECT_EQ(LastShown(d, all.size()), all) << "live";

    // The list reload that ends the start-up chain shows the conversation again from the cache.
    // It empties the view at once and fills it when the cache's worker answers.
    d.OnUi([] { SendMessageW(Main()->GetHWND(), ombrelwnd::kMsgDataReady, 0, 0); });
    ASSERT_TRUE(d.WaitUntil([&] { return DisplayItems() == total; })) << DisplayCount(d);
    EXPECT_EQ(LastShown(d, all.size()), all) << "after the list reload";

    ASSERT_TRUE(d.Click(ChannelItem(kDesign)));
    ASSERT_TRUE(d.WaitUntil([] { return Main()->current_session_id() == kDesign; }));
    ASSERT_TRUE(d.Click(ImItem(kImBob)));
    ASSERT_TRUE(d.WaitUntil(
        [&] { return Main()->current_session_id() == kImBob && DisplayItems() == total; }));
    EXPECT_EQ(LastShown(d, all.size()), all) << "reopened";

    d.OnUi([] { ControlAs<DuiLib::CContainerUI>("chat_display")->EndDown(); });
    d.SavePng("message_order");
  });
}

}  // namespace
