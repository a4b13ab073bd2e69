#include "web/web.h"

#include <atomic>
#include <memory>

#include "core/globals.h"
#include "web/config_site.h"
#include "web/connection_caps.h"
#include "web/hmi_site.h"
#include "web/scada_obj.h"

using core::ServiceRunning;
using core::WebServMainOn;
using core::WebServMainPort;
using core::WebServOn;
using core::WebServPort;

namespace web {

namespace {

constexpr uint32_t kPortMask = 0xFFFF;  // the setting is taken as a 16-bit port

std::atomic<TKalv_scada_obj*> g_scada_obj{nullptr};

int PortOf(int32_t setting) {
  return static_cast<int>(static_cast<uint32_t>(setting) & kPortMask);
}

// Scheme pages poll once a second. The HMI closes each connection after its
// reply, so a polling browser holds no place between its requests. The
// threads leave room for the page loads of a control room full of browsers.
constexpr size_t kHmiThreads = 64;
constexpr int kHmiRequestsPerConnection = 1;
// Connections open at once on each site: what the limit of open files leaves
// the web servers as each starts (after the service has raised it).
HttpLimits HmiLimits() {
  HttpLimits limits;
  limits.threads = kHmiThreads;
  limits.max_connections_at_start = [] { return CurrentConnectionCaps().hmi; };
  limits.name = "HMI";
  limits.keep_alive_max_requests = kHmiRequestsPerConnection;
  limits.max_body_bytes = kMaxCommandBytes;
  return limits;
}

// The site's head handler allows each upload its own limit.
HttpLimits SiteLimits() {
  HttpLimits limits;
  limits.max_body_bytes = kMaxUploadBodyBytes;
  limits.max_connections_at_start = [] { return CurrentConnectionCaps().site; };
  limits.name = "Web";
  return limits;
}

}  // namespace

TKalv_scada_obj::TKalv_scada_obj()
    : web_serv_(&WebServHead, &WebServCommandGet, SiteLimits()),
      web_serv_main_(&WebServMainHead, &WebServMainCommandGet, HmiLimits()) {}

TKalv_scada_obj* ScadaObj() {
  return g_scada_obj.load();
}

void WebServMainCommandGet(const WebRequest& request, WebReply& reply) {
  if (ServiceRunning) return HmiHandleRequest(request, reply);
  reply.content_type = "text/html; charset=utf-8";
  reply.text = "Service is restarting";
}

HeadVerdict WebServMainHead(const WebRequest& head, WebReply& reply) {
  if (ServiceRunning) return HmiHead(head, reply);
  return {true, kMaxCommandBytes};
}

void CreateScadaObj() {
  if (g_scada_obj.load()) return;
  // Never destroyed: a server left running at the process exit keeps its
  // threads. The stop joins each server's threads (HttpServer::Deactivate).
  static TKalv_scada_obj& owner = *new TKalv_scada_obj;
  g_scada_obj = &owner;
}

void Start_WebServ() {
  if (WebServOn && ScadaObj()) ScadaObj()->WebServ().Activate("0.0.0.0", PortOf(WebServPort));
}

void Start_WebServ_main() {
  if (WebServMainOn && ScadaObj())
    ScadaObj()->WebServ_main().Activate("0.0.0.0", PortOf(WebServMainPort));
}

void Stop_WebServ() {
  if (WebServOn && ScadaObj()) ScadaObj()->WebServ().Deactivate();
}

void Stop_WebServ_main() {
  if (WebServMainOn && ScadaObj()) ScadaObj()->WebServ_main().Deactivate();
}

int32_t WebServListenPort() {
  return ScadaObj() ? ScadaObj()->WebServ().Port() : 0;
}

int32_t WebServMainListenPort() {
  return ScadaObj() ? ScadaObj()->WebServ_main().Port() : 0;
}

}  // namespace web
