// The client's commands. Each takes its words, already read by the command
// line (CClientCommandLine.h), does its work over the connection and writes
// its result; what goes wrong is raised as SClientError (exit_Usage for
// wrong words, exit_ServerError with the server's text, exit_NoConnection
// when the server went away).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/CClientArgs.h"
#include "client/CClientContext.h"
#include "tools/UAccountOptions.h"

namespace CClientCommands {

// who, chat, me, listen, msg, broadcast, userinfo, kick (CChatCommands.cpp).
void Who(CClientContext& context);
void Chat(CClientContext& context, const std::string& text, bool action);
// For `seconds`, or until the connection ends when below 0.
void Listen(CClientContext& context, long seconds);
void Message(CClientContext& context, const std::string& nick, const std::string& text);
void Broadcast(CClientContext& context, const std::string& text);
void UserInfo(CClientContext& context, const std::string& nick);
// A reason (possibly empty) bans the user's address for good.
void Kick(CClientContext& context, const std::string& nick, bool temporary,
          const std::optional<std::string>& reason);

// account add, modify, show, delete (CAccountCommands.cpp).
void Account(CClientContext& context, EAccountCommand command, const SAccountWords& words);

// The shared files (CFileCommands.cpp).
void List(CClientContext& context, const std::string& path);
void Info(CClientContext& context, const std::string& path);
// get, or getdir with `folder`; LOCAL defaults to the item's name.
void Get(CClientContext& context, const std::string& path, const std::optional<std::string>& local,
         bool force, bool folder);
void Put(CClientContext& context, const std::string& local, const std::string& folder);
void MakeFolder(CClientContext& context, const std::string& path);
void Remove(CClientContext& context, const std::string& path);
void Rename(CClientContext& context, const std::string& path, const std::string& newName);
// mv, or alias with `alias`.
void Move(CClientContext& context, const std::string& path, const std::string& folder, bool alias);

// The threaded news (CNewsCommands.cpp).
void NewsList(CClientContext& context, const std::string& path);
void NewsRead(CClientContext& context, const std::string& path, uint32_t id);
void NewsPost(CClientContext& context, const std::string& path, const std::string& title,
              uint32_t replyTo);
// An article (with its replies when asked), or without an id the bundle or
// category itself.
void NewsRemove(CClientContext& context, const std::string& path, std::optional<uint32_t> id,
                bool withReplies);
// mkbundle, or mkcat unless `bundle`.
void NewsMake(CClientContext& context, const std::string& path, bool bundle);

}  // namespace CClientCommands
