#pragma once

namespace dovra::standin {

class StandinServer;

// The service's account paths:
//   POST /v1/account/delete   deletes the account of the bearer's id token from the identity
//                             state (its record and every token issued to it) and answers
//                             {"deleted": true}. A token a test listed in "tokens" belongs to
//                             no account: the answer is then {"deleted": true} with nothing
//                             removed. Refusals ({"deleted": false}, 503
//                             "account_deletion_pending") are scripted by tests.
void addAccountRoutes(StandinServer& server);

}  // namespace dovra::standin
