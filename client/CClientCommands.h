// The client's commands, by name. Each takes its words (the command's name
// left out), does its work over the connection and writes its result; what
// goes wrong is raised as SClientError (exit_Usage for wrong words,
// exit_ServerError with the server's text, exit_NoConnection when the
// server went away).
#pragma once

#include <string>
#include <vector>

#include "client/CClientArgs.h"
#include "client/CClientContext.h"

namespace CClientCommands {

// Runs one command line (its first word names the command).
void Run(CClientContext& context, std::vector<std::string> words);
// True when the first word of a line names a command whose last argument is
// a free text (chat, me, broadcast, msg): how many words come before it.
int WordsBeforeText(const std::string& command);
// The usage text of every command.
const char* Usage();

// The groups, one file each.
void Who(CClientContext& context, CClientArgs& args);
void Chat(CClientContext& context, CClientArgs& args, bool action);
void Listen(CClientContext& context, CClientArgs& args);
void Message(CClientContext& context, CClientArgs& args);
void Broadcast(CClientContext& context, CClientArgs& args);
void UserInfo(CClientContext& context, CClientArgs& args);
void Kick(CClientContext& context, CClientArgs& args);
void Account(CClientContext& context, CClientArgs& args);
void Files(CClientContext& context, const std::string& command, CClientArgs& args);
void News(CClientContext& context, CClientArgs& args);

}  // namespace CClientCommands
