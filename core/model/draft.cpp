/*
 * Holds one conversation's saved composer text and its save time, both fixed at construction.
 */
#include "core/model/draft.h"

namespace ombrel {

Draft::Draft(const std::string& channel_id, const std::string& content, int64_t timestamp)
    : channel_id_(channel_id), content_(content), timestamp_(timestamp) {}

}  // namespace ombrel
