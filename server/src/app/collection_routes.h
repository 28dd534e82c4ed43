// The routes that manage whole collections and measure a database:
//   POST   .../collections               create_collection_handler  201
//   GET    .../collections               list_collections_handler   200
//   DELETE .../collections/:collection   delete_collection_handler  200 {"deleted":true}
//   GET    .../quota_usage               quota_usage_handler        200
// Each authorizes, then validates the names, then works through the
// collection registry: create under the creation lock and the new
// collection's exclusive lease, delete under its exclusive lease (the cached
// engine is dropped before the files go), usage through shared leases taken
// one collection at a time.
#pragma once

#include "api/router.h"

namespace mivo::server {

Response create_collection_handler(HandlerInput& in);
Response list_collections_handler(HandlerInput& in);
Response delete_collection_handler(HandlerInput& in);
Response quota_usage_handler(HandlerInput& in);

}  // namespace mivo::server
