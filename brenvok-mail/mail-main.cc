#include "brenvok-mail/mail-main.h"

#include <glib.h>
#include <sysexits.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brenvok-mail/command.h"
#include "brenvok-mail/commands.h"
#include "brenvok-mail/settings.h"
#include "charset/charset-names.h"
#include "kvs/data-dir.h"
#include "util/owned.h"

namespace {

constexpr char kVersion[] = "0.2";

const Command *find_command(const char *name) {
  for (const Command *c = kCommands; c->name != nullptr; c++)
    if (strcmp(c->name, name) == 0) return c;
  return nullptr;
}

std::string commands_help() {
  std::string text = "Commands:\n";
  for (const Command *c = kCommands; c->name != nullptr; c++) {
    text += "  ";
    text += c->name;
    text.append(
        c->name != nullptr && strlen(c->name) < 10 ? 10 - strlen(c->name) : 2,
        ' ');
    text += c->summary;
    text += '\n';
  }
  text +=
      "\n"
      "A SOURCE is a message file, an mbox, a Maildir, an MH folder or a\n"
      "directory of message files; \"-\" or none is standard input.\n"
      "'brenvok-mail COMMAND --help' shows the options of a command.\n"
      "\n"
      "Exit status: 0 success (classify and explain of one message: 0 junk,\n"
      "1 clean, 2 uncertain), 64 usage, 65 bad data, 66 no input, 70 internal\n"
      "error, 73 cannot create, 74 I/O error, 75 busy or interrupted: try\n"
      "again later, 78 a settings file or store.conf is wrong, 141 the reader\n"
      "of the output went away.";
  return text;
}

}  // namespace

int brenvok_mail_main(int argc, char **argv) {
  // A delivery through the service: answered before anything else starts.
  if (int status; filter_with_service_quickly(argc, argv, &status))
    return status;
  // A reader that goes away (head, a pager) makes writes to standard output
  // fail with EPIPE, which every command reports at its end (74), instead
  // of killing a learner that has the databases open for writing.
  signal(SIGPIPE, SIG_IGN);
  conv_set_locale_from_environment();
  g_set_prgname("brenvok-mail");

  // The settings files are found before any option is parsed; the
  // command's parse applies them first and then the whole command line.
  SettingsFiles settings_files = settings_files_for(argc, argv);
  const std::vector<char *> given(argv, argv + argc);

  GlobalOptions global;
  global.data_dir = xfilter_utils_get_data_dir();
  gboolean version = FALSE;
  gboolean list_commands = FALSE;
  const GOptionEntry kTopEntries[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &version,
       "Print the version and exit", nullptr},
      {"list-commands", 0, 0, G_OPTION_ARG_NONE, &list_commands,
       "Print the names of the commands and exit", nullptr},
      kOptionEnd,
  };

  std::unique_ptr<GOptionContext, decltype(&g_option_context_free)> context(
      g_option_context_new("COMMAND [OPTIONS] [SOURCE...]"),
      g_option_context_free);
  // Global options end at the command's name; the rest is the command's.
  g_option_context_set_strict_posix(context.get(), TRUE);
  g_option_context_set_summary(
      context.get(),
      "Classify, filter and learn mail for every mail system, on brenvok's "
      "databases.");
  std::string description = commands_help();
  g_option_context_set_description(context.get(), description.c_str());
  GOptionGroup *main = global_option_group(&global);
  g_option_group_add_entries(main, kTopEntries);
  g_option_context_set_main_group(context.get(), main);

  GError *error = nullptr;
  if (!g_option_context_parse(context.get(), &argc, &argv, &error)) {
    fprintf(stderr, "brenvok-mail: %s\nTry 'brenvok-mail --help'.\n",
            error->message);
    g_error_free(error);
    return EX_USAGE;
  }
  if (version) {
    printf("brenvok-mail %s\n", kVersion);
    return 0;
  }
  if (list_commands) {
    for (const Command *c = kCommands; c->name != nullptr; c++)
      printf("%s\n", c->name);
    return 0;
  }
  if (argc < 2) {
    GCharPtr help(g_option_context_get_help(context.get(), TRUE, nullptr));
    fputs(help.get(), stderr);
    return EX_USAGE;
  }
  const Command *command = find_command(argv[1]);
  if (command == nullptr) {
    fprintf(stderr,
            "brenvok-mail: unknown command '%s'\nTry 'brenvok-mail --help'.\n",
            argv[1]);
    return EX_USAGE;
  }
  // The command's own command line: its name, the global options that came
  // before it, then what came after it.
  auto at = std::find(given.begin(), given.end(), argv[1]);
  std::vector<char *> own = {argv[1]};
  for (auto p = given.begin() + 1; p < at; p++)
    if (strcmp(*p, "--") != 0) own.push_back(*p);
  own.insert(own.end(), at + 1, given.end());
  own.push_back(nullptr);

  Settings settings;
  std::vector<std::string> names;
  for (const Command *c = kCommands; c->name != nullptr; c++)
    names.push_back(c->name);
  std::string settings_error;
  settings.load(settings_files, names, &settings_error);
  Invocation invocation(&global, command, static_cast<int>(own.size() - 1),
                        own.data());
  invocation.use_settings(&settings, settings_error);
  return command->run(invocation);
}
