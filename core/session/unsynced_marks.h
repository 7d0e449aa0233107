#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/model/message.h"

namespace ombrel {

// Conversations whose messages the cache may lack (writes it refused), each marked by an empty
// file in a folder of its own beside the cache, named after the conversation, its kind and the
// time of its oldest message that may be missing. A file and not a row: the mark has to be
// made when the cache takes no writes (a full disk leaves room for an empty file), and has to
// outlive the run (a crash, the end of the program) until a sync from the service has filled
// the hole. Any thread.
class UnsyncedMarks {
 public:
  struct Mark {
    std::string conversation;
    Message::ChannelType type = Message::kChannelTypeChannel;
    int64_t since = 0;
  };

  // Marks in `folder` (made when needed); an empty folder keeps no mark.
  explicit UnsyncedMarks(std::string folder);

  // Marks the conversation from `since` on, or from earlier when it is marked already. False
  // when no mark could be made (an id too long for a file name, a folder that cannot be made).
  bool Add(const std::string& conversation, Message::ChannelType type, int64_t since);
  // Removes the mark, and the note that its resume point is stale.
  void Remove(const std::string& conversation);
  // A note beside the mark that a write was lost after the conversation's resume point was
  // kept: an empty file as the mark is, for the same reasons. False when none could be made.
  bool NoteResumeStale(const std::string& conversation);
  bool ResumeStale(const std::string& conversation) const;
  void ClearResumeStale(const std::string& conversation);
  // A note that a sync fetched every message of the conversation from `since` through
  // `through` (seconds of the service), in place of the one before. False when none was made.
  bool NoteFetchedWhole(const std::string& conversation, int64_t since, int64_t through);
  // True when such a note covers `second`.
  bool FetchedWhole(const std::string& conversation, int64_t second) const;
  // Every mark, conversations in byte order; names that are not marks are left alone.
  std::vector<Mark> All() const;

 private:
  // The mark's file of the conversation, "" when there is none.
  std::string FileOf(const std::string& conversation) const;
  // "stale-<hex id>": no mark's name, so All() and earlier versions pass it by.
  std::string StaleFileOf(const std::string& conversation) const;
  // "whole-<since>-<through>-<hex id>", "" when there is none; neither a mark's name.
  std::string WholeFileOf(const std::string& conversation, int64_t* since, int64_t* through) const;

  const std::string folder_;
  mutable std::mutex mutex_;
};

}  // namespace ombrel
