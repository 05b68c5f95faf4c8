#pragma once
#include "toolkit/error.hpp"
#include "toolkit/http/message.hpp"

namespace tavri::toolkit::websocket {

// Checks that a request is a WebSocket opening handshake we can accept
// (GET, Connection: upgrade, Upgrade: websocket, version 13, a key).
Error CheckUpgrade(const http::Request& req);

// Refuses the handshake: the status and text a client sees.
void RefuseUpgrade(http::Response& resp, int status);

}  // namespace tavri::toolkit::websocket
