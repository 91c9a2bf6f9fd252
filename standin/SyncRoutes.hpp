#pragma once

namespace dovra::standin {

class StandinServer;

// The service's sync paths for texts, each with a bearer token (see acceptBearer) and a JSON
// object body (else 400 "invalid_request"). Every account has an epoch (1 at first), the scopes
// it consented to and a revision log whose counter starts again at each epoch.
//   POST /v1/sync/status   {}: {"consent": {"enabled", "scopes", "epoch"}, "epoch",
//                          "limits": {"maxOps"}, "audio": cloudAudioStatus}
//   POST /v1/sync/consent  {"enabled": true, "version": 1, "scopes": [scope]}: the consented
//                          scopes become these; answers {"epoch", "limits": {"maxOps"}}.
//                          {"enabled": false, "deleteRemote": bool}: consent ends; with
//                          deleteRemote the account's items, seen op ids and cloud audio are
//                          wiped and the epoch moves on. Answers {"epoch"}.
//   POST /v1/sync/push     {"deviceId", "epoch", "ops": [op]} with at most maxOps ops (else
//                          413 "too_many_ops"): {"results": [{"opId", "status", "rev"?,
//                          "error"?, "item"?}]}, one per op with a text "opId", in order:
//                            "rejected" "sync_epoch_changed" when the epoch is not the
//                            account's, or "sync_consent_required" when consent is off;
//                            "duplicate" with the rev it made when the op id was seen;
//                            "rejected" "invalid_op" for a malformed op, "scope_not_consented"
//                            for a collection outside the scopes, "too_large" for a payload
//                            above maxPayloadBytes;
//                            "rejected" "unknown_item" when baseRev is above 0 for an item
//                            the epoch never had; "deleted" with the rev when the item is
//                            deleted and baseRev is not that rev; "conflict" with the current
//                            "item" when baseRev is not the item's rev; else "applied" with
//                            the item's new rev.
//   POST /v1/sync/pull     {"epoch", "since"}: {"items", "cursor", "hasMore"}: the items of
//                          consented scopes whose rev is above since, in rev order, at most
//                          pullPageSize; 409 "sync_epoch_changed" for another epoch, else 403
//                          "sync_consent_required" without consent.
// State documents:
//   "sync"        {"<account>": {"epoch", "enabled", "scopes", "rev", "items":
//                 {"<collection>": {"<id>": item}}, "seenOps": {"<opId>": rev}}}
//   "syncLimits"  {"maxOps" (50), "pullPageSize" (100), "maxPayloadBytes" (1,000,000)}
// Faults and exact answers are the control interface's scripted answers.
void addSyncRoutes(StandinServer& server);

}  // namespace dovra::standin
