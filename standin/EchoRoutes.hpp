#pragma once

namespace dovra::standin {

class StandinServer;

// "/_standin/echo" (any method; only with the control interface on): a path that needs a bearer
// token and answers with what arrived, so client tests can check their requests end to end.
// The token is checked as on the service's own paths (a test lists tokens in the state
// document "tokens": {"valid": [...], "unverified": [...]}): a missing or unknown one answers
// 401 {"error":"unauthorized"}, an unverified one 403 {"error":"email_not_verified"}; an
// accepted one 200 {"method", "path", "query", "headers"
// (names lower-cased), "body" (as text), "contentType", "remotePort" (the client's end of
// the connection, which shows whether connections are reused)}.
void addEchoRoutes(StandinServer& server);

}  // namespace dovra::standin
