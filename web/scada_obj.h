#pragma once

#include "web/engine/http_server.h"

// The owner of both HTTP servers; one instance, never freed.

namespace web {

class TKalv_scada_obj {
 public:
  TKalv_scada_obj();
  HttpServer& WebServ() { return web_serv_; }
  HttpServer& WebServ_main() { return web_serv_main_; }

 private:
  HttpServer web_serv_;
  HttpServer web_serv_main_;
};

// Null until CreateScadaObj.
TKalv_scada_obj* ScadaObj();

// The HMI's handler: the operator site while the service runs, a short
// notice while it stops for a restart.
void WebServMainCommandGet(const WebRequest& request, WebReply& reply);
HeadVerdict WebServMainHead(const WebRequest& head, WebReply& reply);

}  // namespace web
