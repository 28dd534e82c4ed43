// The five vector routes of one collection: query, get (read leases) and add,
// upsert, delete (write leases). Each authorizes, validates the names, reads
// its body's values, takes the collection's lease, works on its engine and
// answers; a route that wrote finishes the write (the close's file work)
// before it answers, so the directory holds what a close leaves.
#pragma once

#include "api/http_message.h"
#include "api/router.h"

namespace mivo::server {

Response query_vectors_handler(HandlerInput& in);
Response get_vectors_handler(HandlerInput& in);
Response add_vectors_handler(HandlerInput& in);
Response upsert_vectors_handler(HandlerInput& in);
Response delete_vectors_handler(HandlerInput& in);

}  // namespace mivo::server
