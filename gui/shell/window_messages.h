#pragma once

// Every window message number of the program, WM_USER + n, in one place so that no two
// meanings share a number. Core callbacks post these to a window's handle; a message that
// carries data has a heap record in lParam, owned by the receiving handler. Window timers and
// menu commands are a separate set of identifiers and are not listed here.

#include "gui/platform/win_types.h"

namespace ombrelwnd {

// Team subdomain window.
constexpr UINT kMsgTeamFound = WM_USER + 0x01;         // lParam: ombrel::Team
constexpr UINT kMsgTeamLookupFailed = WM_USER + 0x19;  // lParam: the code (low 32 bits)
constexpr UINT kMsgNewVersion = WM_USER + 0x30;        // lParam: VersionInfo
constexpr UINT kMsgLastTeamRead = WM_USER + 0x41;      // lParam: std::string, its subdomain

// Sign-in and first-password windows.
constexpr UINT kMsgSignInSucceeded = WM_USER + 0x02;     // lParam: LoginSuccessResponse
constexpr UINT kMsgSignInFailed = WM_USER + 0x03;        // lParam: int64_t code
constexpr UINT kMsgFirstPassword = WM_USER + 0x40;       // lParam: LoginSuccessResponse
constexpr UINT kMsgDataReady = WM_USER + 0x04;           // the loading chain ended well; 0
constexpr UINT kMsgDataLoadFailed = WM_USER + 0x05;      // a loading step failed; 0
constexpr UINT kMsgInitPasswordSet = WM_USER + 0x60;     // lParam: std::string, the new password
constexpr UINT kMsgInitPasswordFailed = WM_USER + 0x61;  // lParam: int64_t code
// The sign-in worker's answers: the account saved for the team, the session started (wParam:
// whether the first-password window takes over) or not.
constexpr UINT kMsgSavedAccountRead = WM_USER + 0x42;   // lParam: LoginWnd::SavedAccount
constexpr UINT kMsgSessionStarted = WM_USER + 0x43;     // lParam: std::weak_ptr<Director>
constexpr UINT kMsgSessionNotStarted = WM_USER + 0x44;  // 0

// The member and channel windows' answers (0x13 to 0x18) and every window's image messages
// are in the blocks below. An image message carries an ImageLoadedInfo (the file panels' a
// LoadedImagePath) from the image service (image_service.h), which every window applies with
// ApplyImageLoaded.

}  // namespace ombrelwnd

// ---- Main window (appended by the main window's code; keep additions in this block) ----

namespace ombrelwnd {

// Main window. The end of its start-up data chain is kMsgDataReady above.
constexpr UINT kMsgAvatarLoaded = WM_USER + 0x06;        // lParam: ImageLoadedInfo, a list's
constexpr UINT kMsgTrayIcon = WM_USER + 0x07;            // lParam: the mouse message
constexpr UINT kMsgThumbnailLoaded = WM_USER + 0x0A;     // lParam: ImageLoadedInfo
constexpr UINT kMsgMessageImageLoaded = WM_USER + 0x0D;  // lParam: ImageLoadedInfo, a sender's
constexpr UINT kMsgSessionsReloaded = WM_USER + 0x12;    // a channel or IM reload ended; 0
constexpr UINT kMsgDataChainFailed = WM_USER + 0xB0;     // lParam: std::string, the error
// The core's events, handed over from its threads.
constexpr UINT kMsgDirectMessage = WM_USER + 0x70;
constexpr UINT kMsgChannelMessage = WM_USER + 0x71;
constexpr UINT kMsgNumUnread = WM_USER + 0x72;
constexpr UINT kMsgUserStatus = WM_USER + 0x73;
constexpr UINT kMsgConnectionState = WM_USER + 0x74;  // wParam: the state
constexpr UINT kMsgSendFailed = WM_USER + 0x75;    // lParam: a failed send (or its late delivery)
constexpr UINT kMsgMessagePage = WM_USER + 0x76;   // lParam: MainWnd::MessagePage
constexpr UINT kMsgLiveMessages = WM_USER + 0x77;  // the open conversation's live messages wait; 0
constexpr UINT kMsgUsersChanged = WM_USER + 0x7A;  // members' names or pictures changed; 0
constexpr UINT kMsgDraftFound = WM_USER + 0x7B;    // lParam: a conversation's draft, as found
// The main window's own channel reload ended, after its kMsgSessionsReloaded; 0
constexpr UINT kMsgUnlistedReloadEnded = WM_USER + 0x7C;
constexpr UINT kMsgDraftKept = WM_USER + 0x7D;  // lParam: whether a failed text became a draft

}  // namespace ombrelwnd

// ---- Member windows (gui/dialogs: open a direct conversation, view members, add members) ----

namespace ombrelwnd {

constexpr UINT kMsgOpenImAvatarLoaded = WM_USER + 0x0B;       // lParam: ImageLoadedInfo
constexpr UINT kMsgViewMembersAvatarLoaded = WM_USER + 0x0C;  // lParam: ImageLoadedInfo
constexpr UINT kMsgImCreated = WM_USER + 0x13;                // lParam: ombrel::IM
constexpr UINT kMsgImNotCreated = WM_USER + 0x14;             // lParam: std::string, the error
constexpr UINT kMsgMemberInvited = WM_USER + 0x17;            // lParam: std::string, the uid
constexpr UINT kMsgInviteFailed = WM_USER + 0x18;             // lParam: std::string, the error
constexpr UINT kMsgAddMembersAvatarLoaded = WM_USER + 0x20;   // lParam: ImageLoadedInfo

}  // namespace ombrelwnd

// ---- Channel windows (gui/dialogs: join and create a channel or group) ----

namespace ombrelwnd {

constexpr UINT kMsgChannelCreated = WM_USER + 0x15;       // lParam: ombrel::Channel
constexpr UINT kMsgChannelCreateFailed = WM_USER + 0x16;  // lParam: std::string, the error text
constexpr UINT kMsgChannelJoined = WM_USER + 0xB1;        // 0
constexpr UINT kMsgChannelJoinFailed = WM_USER + 0xB2;    // lParam: std::string, the error text

}  // namespace ombrelwnd

// ---- File windows (gui/dialogs: the file list and details panels, upload, feedback) ----

namespace ombrelwnd {

// Image messages of both file panels (each panel gets only its own controls' pictures).
constexpr UINT kMsgFileImageLoaded = WM_USER + 0x21;   // lParam: LoadedImagePath, a preview
constexpr UINT kMsgFileAvatarLoaded = WM_USER + 0x22;  // lParam: LoadedImagePath, an avatar
// The image messages that carry a LoadedImagePath rather than an ImageLoadedInfo.
constexpr bool CarriesLoadedImagePath(UINT message) {
  return message == kMsgFileImageLoaded || message == kMsgFileAvatarLoaded;
}
// The panels' answers from the core.
constexpr UINT kMsgFileDetailsLoaded = WM_USER + 0x88;  // lParam: EntityAnswer
constexpr UINT kMsgCommentPosted = WM_USER + 0x89;      // lParam: CommentAnswer
constexpr UINT kMsgFilesPageLoaded = WM_USER + 0x90;    // lParam: ViewFilesWnd::Page
// The feedback window's answer.
constexpr UINT kMsgFeedbackSent = WM_USER + 0xA0;    // 0
constexpr UINT kMsgFeedbackFailed = WM_USER + 0xA1;  // lParam: std::string, the error

}  // namespace ombrelwnd
