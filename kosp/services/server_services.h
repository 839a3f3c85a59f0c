#pragma once
// The services every kosp server offers, brought by the library
// kosp_services: an application that links it and registers its modules
// (or calls SystemInit) gets them without a further call. They are
// installed once, at the first module or server-name registration or at
// SystemInit, whichever comes first:
//
//   "stock"          the stock properties and meta-properties
//   "alarms"         the local alarm server, its definitions and watch tables
//   "history"        the local history (history.csv) and its .HIST reads
//   "access"         write access from the users, networks and deny files
//   "settings-files" device attributes kept in the property settings files
//   "exports"        modules, devices and regions from exports.csv/fec.xml,
//                    and the manifests
//   "identity"       the server's name from its configuration, its
//                    registration with the name servers, failover
//   "save-restore"   values of properties registered for save and restore
//
// An application leaves one out with
// kosp::server::SetServerServiceEnabled(name, 0) before its first
// registration (kosp/server/model/registration.h). The link with name
// servers and central services is switched off as usual, with
// SetStandAlone or KOSP_STANDALONE.

// Defined by the file that adds the services; the library's users link it
// in through this name, since nothing calls into that file.
extern "C" const int kosp_server_services;
