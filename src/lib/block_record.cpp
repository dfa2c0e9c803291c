#include "lib/block_record.h"

namespace app_lib {

shell::Json to_json(const BlockRecord& r) {
  shell::Json j;
  j["blockId"] = r.block_id;
  j["content"] = r.content;
  j["contentType"] = r.content_type;
  j["assignedDate"] = r.assigned_date;
  j["sortKey"] = r.sort_key;
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
  j["version"] = r.version;
  j["isLocked"] = r.is_locked;
  j["isSealed"] = r.is_sealed;
  j["title"] = r.title ? shell::Json(*r.title) : shell::Json(nullptr);
  j["collectionIds"] = r.collection_ids;
  return j;
}

}  // namespace app_lib
