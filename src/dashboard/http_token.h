#pragma once
// POST and OPTIONS /api/token: the one way a broker session token reaches the live connection,
// whoever sends it (the connect panel, the login window, the bookmarklet on the broker's site).

#include "dashboard/http_types.h"

namespace halvora {

class Controller;

/// Serves own-origin, broker-origin and Origin-less requests (403 otherwise); 400 in replay
/// (no controller), for a body that is not a JSON object, or with the controller's error text;
/// else {"ok": true}. Every reply carries the CORS headers of the request.
HttpResponse api_token(const HttpRequest& request, int port, Controller* controller);

/// The CORS preflight: 204 with the CORS headers (none for a foreign origin).
HttpResponse api_token_options(const HttpRequest& request);

}  // namespace halvora
