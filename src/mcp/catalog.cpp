/*
 * Builds the tool list from small helpers: string_arg and limit_arg describe one argument, tool
 * wraps a set of them into an object schema, and tools joins the results. The names must match
 * those the server's run_tool compares, or a listed tool would be answered as unknown. The schemas
 * only tell a client what to send; no arguments are checked here.
 */
#include "mcp/catalog.h"

namespace mcp {
namespace {

using nlohmann::json;

json string_arg(const char* description) {
  json arg = json::object();
  arg["type"] = "string";
  arg["description"] = description;
  return arg;
}

// The default of 20 is told only in the description; the schema has no "default" key.
json limit_arg() {
  json arg = json::object();
  arg["type"] = "integer";
  arg["minimum"] = 1;
  arg["maximum"] = 100;
  arg["description"] = "Max blocks (default 20)";
  return arg;
}

// `required` names at most one argument: "query" gives "required":["query"], while null leaves the
// key out.
json tool(const char* name, const char* description, json properties, const char* required, const json& annotations) {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (required != nullptr) schema["required"] = json::array({required});
  json t = json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  t["annotations"] = annotations;
  return t;
}

}  // namespace

json tools() {
  // One set of hints serves all the tools, so a tool that writes would need its own.
  json annotations = json::object();
  annotations["readOnlyHint"] = true;
  annotations["openWorldHint"] = false;
  // Copied into three tools, so the filter reads the same in each.
  const json collection = string_arg("Only notes in this collection (name or id from list_collections)");

  json search = json::object();
  search["query"] = string_arg("Text to look for");
  search["collection"] = collection;
  search["limit"] = limit_arg();

  json by_date = json::object();
  by_date["from"] = string_arg("Start date, YYYY-MM-DD");
  by_date["to"] = string_arg("End date, YYYY-MM-DD (default: same as from)");
  by_date["collection"] = collection;

  json recent = json::object();
  recent["limit"] = limit_arg();
  recent["collection"] = collection;

  json list = json::array();
  list.push_back(tool("search_notes",
                      "Search the user's notes for a keyword or phrase (case-insensitive). Returns matching note "
                      "blocks with their dates, newest first.",
                      std::move(search), "query", annotations));
  list.push_back(tool("get_notes_by_date",
                      "Get all note blocks for a date or an inclusive date range, in the order the user wrote them.",
                      std::move(by_date), "from", annotations));
  list.push_back(
      tool("recent_notes", "Get the most recently edited note blocks.", std::move(recent), nullptr, annotations));
  // An empty object, not null, keeps "properties" a valid schema for a tool without arguments.
  list.push_back(tool("list_collections",
                      "List the user's note collections (named groups of blocks) with how many notes each has. "
                      "Inbox holds every note, whatever collections it is in.",
                      json::object(), nullptr, annotations));
  return list;
}

}  // namespace mcp
