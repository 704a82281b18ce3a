// config: the settings in force and where each came from, written as a
// settings file would hold them.
#include <sysexits.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brenvok-mail/commands.h"
#include "brenvok-mail/settings.h"

namespace {

// Prints the settings as text that reads as a settings file: headings in brackets, "key = value"
// lines, and the origin of each value in a "#" line above it. run_config() checks its operand
// against kCommands, then prints either what for_command() gives for that command or each group in
// turn, reduced by group_settings().
void print_setting(const Setting &s, bool name_group) {
  printf("# %s%s\n%s = %s\n", s.where().c_str(),
         name_group ? (" [" + s.group + "]").c_str() : "", s.key.c_str(),
         s.value.c_str());
}

// The settings of one group, a key set in both files once, the later's.
std::vector<Setting> group_settings(const Settings &settings,
                                    const std::string &group) {
  // A repeated key keeps its first place but takes the last value: a=1, b=2, a=3 comes out as a=3,
  // b=2.
  std::vector<Setting> out;
  for (const Setting &s : settings.all()) {
    if (s.group != group) continue;
    bool replaced = false;
    for (Setting &o : out)
      if (o.key == s.key) o = s, replaced = true;
    if (!replaced) out.push_back(s);
  }
  return out;
}

}  // namespace

int run_config(Invocation &inv) {
  std::vector<std::string> operands;
  int status = inv.parse(nullptr, &operands);
  if (status != 0) return status;
  if (operands.size() > 1) return inv.usage_error("takes one COMMAND at most");
  const Command *command = nullptr;
  if (!operands.empty()) {
    for (const Command *c = kCommands; c->name != nullptr; c++)
      if (operands[0] == c->name) command = c;
    if (command == nullptr)
      return inv.usage_error("no such command: '" + operands[0] + "'");
  }

  // parse() does not hand the settings over: use_settings() must have been called with a non-null
  // pointer before this command runs.
  const Settings &settings = *inv.settings();
  const SettingsFiles &files = settings.files();
  if (files.none) {
    printf("# no settings file is read (--no-config)\n");
  } else {
    printf("# settings files, the later winning, and options over both:\n");
    for (const std::string *file : {&files.system, &files.user})
      printf("#   %s (%s)\n", file->c_str(),
             settings.was_read(*file) ? "read" : "not found");
  }
  printf("# the data directory in force: %s\n", inv.global().data_dir.c_str());
  if (command != nullptr) {
    printf("[%s]\n", command->name);
    for (const Setting &s : settings.for_command(command->name))
      print_setting(s, true);
  } else {
    std::vector<std::string> groups = {kGlobalSettingsGroup};
    for (const Command *c = kCommands; c->name != nullptr; c++)
      groups.push_back(c->name);
    for (const std::string &group : groups) {
      std::vector<Setting> in_force = group_settings(settings, group);
      // A group without settings gets no heading.
      if (in_force.empty()) continue;
      printf("[%s]\n", group.c_str());
      for (const Setting &s : in_force) print_setting(s, false);
    }
  }
  // printf() only fills a buffer, so a full disk or closed output may show up no earlier than this
  // flush.
  if (fflush(stdout) != 0 || ferror(stdout)) return EX_IOERR;
  return 0;
}
