/*
 * Strips from a client's engine document the parts that would make the service touch files, ports
 * or hosts the client picks, and reports each removal as a log line. neutralise walks the log, the
 * top-level sections, the routing rules and the DNS servers. DropForeignGeo filters one list with
 * ForeignGeoFile, which judges the file part of each "ext:" style entry.
 */
#include "shell/neutralise.h"

#include <string_view>

namespace vexlo::shell {

using common::json::Value;

namespace {

// An "ext:FILE:CODE" (or "ext-domain:", "ext-ip:") entry whose FILE is not a plain name.
bool ForeignGeoFile(const Value& v) {
  if (!v.IsString()) return false;
  std::string_view s = v.text();
  for (std::string_view prefix : {"ext:", "ext-domain:", "ext-ip:"}) {
    if (!s.starts_with(prefix)) continue;
    std::string_view rest = s.substr(prefix.size());
    // The file runs to the next colon, or to the end when there is none. "ext:../g.dat:cn" yields
    // "../g.dat" and is dropped, "ext:geo.dat:cn" is kept, and "ext::cn" has an empty file and is
    // dropped.
    std::string_view file = rest.substr(0, rest.find(':'));
    return file.empty() || file == "." || file == ".." || file.find('/') != std::string_view::npos ||
           file.find('\\') != std::string_view::npos;
  }
  return false;
}

void DropForeignGeo(Value& list, const char* where, std::vector<std::string>& notes) {
  if (!list.IsArray()) return;
  auto& items = list.items();
  size_t before = items.size();
  std::erase_if(items, ForeignGeoFile);
  // One note per list that lost entries, however many went.
  if (items.size() != before)
    notes.push_back(std::string("конфиг: ") + where + ": файлы ext: вне папки данных отброшены");
}

}  // namespace

std::vector<std::string> neutralise(Value& doc) {
  std::vector<std::string> notes;
  if (!doc.IsObject()) return notes;
  if (Value* log = doc.find("log"); log && log->IsObject()) {
    for (const char* key : {"access", "error"}) {
      const Value* path = log->find(key);
      // Kept only when it is the empty string or "none"; any other value, a non-string included,
      // is removed.
      if (path && !(path->IsString() && (path->text().empty() || path->text() == "none"))) {
        log->erase(key);
        notes.push_back(std::string("конфиг: log.") + key + " отброшен, журнал ведёт служба");
      }
    }
  }
  for (const char* section : {"api", "metrics", "reverse"}) {
    if (doc.find(section)) {
      doc.erase(section);
      notes.push_back(std::string("конфиг: раздел ") + section + " отброшен");
    }
  }
  if (Value* routing = doc.find("routing"); routing && routing->IsObject()) {
    if (Value* rules = routing->find("rules"); rules && rules->IsArray()) {
      for (auto& rule : rules->items()) {
        if (!rule.IsObject()) continue;
        if (rule.find("webhook")) {
          rule.erase("webhook");
          notes.push_back("конфиг: webhook правила отброшен");
        }
        for (const char* key : {"domain", "domains", "ip", "source"})
          if (Value* list = rule.find(key)) DropForeignGeo(*list, "routing.rules", notes);
      }
    }
  }
  if (Value* dns = doc.find("dns"); dns && dns->IsObject()) {
    if (Value* servers = dns->find("servers"); servers && servers->IsArray()) {
      // String entries in servers are skipped; only objects carry these lists.
      for (auto& server : servers->items()) {
        if (!server.IsObject()) continue;
        for (const char* key : {"domains", "expectIPs", "expectedIPs", "unexpectedIPs"})
          if (Value* list = server.find(key)) DropForeignGeo(*list, "dns.servers", notes);
      }
    }
  }
  return notes;
}

}  // namespace vexlo::shell
