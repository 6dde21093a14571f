// The console's pages: the login form and the window (pages 속성, 로그, 사용자, 연결기록), which reads
// /api/state every second and acts through the /api actions with the session's CSRF token.
#include "host/status_console.h"

namespace qzt {

// The hidden csrf field carries the form token, posted to /login with user and password. The
// script at the end hides the warning and error boxes when their replaced text is empty or only
// white space, so a page without a warning or error shows no empty boxes.
const char* const kLoginPage = R"HTML(<!DOCTYPE html>
<html lang="ko"><head><meta charset="utf-8"><title>Velmora Server</title>
<style>
body{font-family:Tahoma,"Noto Sans CJK KR",sans-serif;background:#eef1f5;margin:0}
form{width:320px;margin:80px auto;background:#fff;padding:24px;border:1px solid #ccd;border-radius:6px}
h1{font-size:20px;color:#777;margin:0 0 16px} label{display:block;margin:8px 0 2px}
input{width:100%;box-sizing:border-box;padding:6px} button{margin-top:14px;padding:6px 18px}
.error{color:#b00020} .warning{background:#fff4d6;border:1px solid #e0b040;padding:8px;margin-bottom:10px;font-size:13px}
</style></head><body>
<form method="post" action="/login">
<h1>POS Server</h1>
<input type="hidden" name="csrf" value="{{CSRF}}">
<div class="warning" id="warning">{{WARNING}}</div>
<label for="user">User</label><input id="user" name="user" autocomplete="username" autofocus>
<label for="password">Password</label><input id="password" name="password" type="password" autocomplete="current-password">
<p class="error" id="error">{{ERROR}}</p>
<button type="submit" id="login">Log in</button>
</form>
<script>for(const id of ["warning","error"]){const e=document.getElementById(id);if(!e.textContent.trim())e.style.display="none";}</script>
</body></html>
)HTML";

// The script polls /api/state every second with log set to logLast, the last log line seen: a 401
// reloads the page, which then shows the login form. Each POST sends the page's token in
// X-CSRF-Token. Once the operator edits the DES, compression or address fields, polling stops
// overwriting them until Apply posts them. Apply posts the options, then a toggle with confirmed
// 0, deciding run from the button's caption. A 409 carries a question, shown in the dialog, and a
// yes repeats the toggle with confirmed 1. Exit posts answers 0, 1, 2 and so on while the server
// keeps answering 409 and each question is accepted.
const char* const kConsolePage = R"HTML(<!DOCTYPE html>
<html lang="ko"><head><meta charset="utf-8"><title>Velmora Server</title>
<style>
body{font-family:Tahoma,"Noto Sans CJK KR",sans-serif;font-size:13px;background:#eef1f5;margin:0}
#window{width:568px;margin:20px auto;background:#f4f4f4;border:1px solid #99a;box-shadow:0 2px 8px #0002}
#caption{background:#2b4d7e;color:#fff;padding:6px 10px;font-weight:bold}
#tabs button{border:0;background:none;padding:6px 12px;cursor:pointer}
#tabs button.active{background:#fff;border:1px solid #aab;border-bottom:0}
.page{display:none;background:#fff;border-top:1px solid #aab;padding:10px;min-height:300px}
.page.active{display:block}
#cxLabel1{color:grey;font-weight:bold;font-size:23px}
#imgName{float:right;width:64px;height:64px}
fieldset{margin:8px 0} .row{margin:4px 0} .row label{display:inline-block;width:130px}
#ServerDataLabel{color:navy} #StatusBar,#UserStatus{border-top:1px solid #aab;padding:4px 8px;background:#f4f4f4}
#LogMemo{height:280px;overflow-y:scroll;white-space:pre-wrap;font-family:monospace;font-size:12px;border:1px solid #ccd;margin:0}
table{border-collapse:collapse;width:100%} th,td{border:1px solid #ccd;padding:2px 4px;text-align:left} th{background:#e8eaf0}
.warning{background:#fff4d6;border:1px solid #e0b040;padding:6px;margin:6px} #figures td{border:0}
dialog{border:1px solid #889;border-radius:4px} dialog p{white-space:pre-line}
</style></head><body>
<div id="window">
<div id="caption">Velmora Server</div>
<div class="warning" id="warning">{{WARNING}}</div>
<div id="tabs">
<button data-page="PropPage" class="active">속성</button><button data-page="LogTab">로그</button><button data-page="ActiveUserPage">사용자</button><button data-page="UserHistory">연결기록</button><button data-page="PasswordPage">암호</button>
<button id="miClose" style="float:right">종료하기</button>
<form method="post" action="/logout" style="display:inline;float:right"><input type="hidden" name="csrf" value="{{CSRF}}"><button type="submit">Log out</button></form>
</div>
<div class="page active" id="PropPage">
<svg id="imgName" viewBox="0 0 64 64"><rect x="8" y="6" width="48" height="52" rx="4" fill="#2b4d7e"/><rect x="14" y="14" width="36" height="8" fill="#9fc"/><rect x="14" y="28" width="36" height="8" fill="#9fc"/><circle cx="46" cy="48" r="4" fill="#4f4"/></svg>
<div id="cxLabel1">POS Server</div>
<fieldset id="SocketGroupBox"><legend>Server Socket Configuration</legend>
<div class="row"><label>Port :</label><input id="PortEdit" readonly size="8"></div>
<div class="row"><label>IPAddress :</label><input id="IPAddressEdit" size="16"></div>
<div id="Label3">If you have more than one network card you can configure the VornServer Socket to bind to any network card IPAddress</div>
<div class="row"><label><input type="checkbox" id="EncryptCheckBox"> DES Encryption :</label><input id="DesEdit" size="20"></div>
<div class="row"><label><input type="checkbox" id="CompressioncheckBox"> Compression</label></div>
<div class="row"><label>Database Sessions</label><input id="SessionsEdit" readonly size="4"></div>
<div class="row"><label>Trusted Addresses :</label><textarea id="TrustedAddressesMemo" readonly rows="2" cols="24"></textarea></div>
</fieldset>
<div class="row"><button id="ApplyButton">서버 시작하기</button>
<label style="width:auto"><input type="checkbox" id="LogCheckBox"> 로그 기록하기</label></div>
<div class="row">DataBase : <span id="ServerDataLabel"></span></div>
<table id="figures"><tr><td>Connections</td><td id="fConnections"></td><td>Logins</td><td id="fLogins"></td></tr>
<tr><td>Requests</td><td id="fRequests"></td><td>Errors</td><td id="fErrors"></td></tr>
<tr><td>Selects</td><td id="fSelects"></td><td>Executions</td><td id="fExecs"></td></tr>
<tr><td>Bytes in</td><td id="fBytesIn"></td><td>Bytes out</td><td id="fBytesOut"></td></tr></table>
</div>
<div class="page" id="LogTab"><pre id="LogMemo"></pre></div>
<div class="page" id="ActiveUserPage">
<table id="DBGridUsers"><thead><tr><th>IPAddress</th><th>Username</th><th>ConnectedSince</th><th>ApplicationName</th></tr></thead><tbody></tbody></table>
<div id="UserStatus"></div></div>
<div class="page" id="UserHistory">
<table id="DBGridUsersHistory"><thead><tr><th>IPAddress</th><th>Username</th><th>Connect</th><th>Disconnect</th><th>ApplicationName</th></tr></thead><tbody></tbody></table></div>
<div class="page" id="PasswordPage">
<div class="row"><label for="CurrentPassword">Current password</label><input id="CurrentPassword" type="password" autocomplete="current-password"></div>
<div class="row"><label for="NewPassword">New password</label><input id="NewPassword" type="password" autocomplete="new-password"></div>
<div class="row"><label for="NewPassword2">New password again</label><input id="NewPassword2" type="password" autocomplete="new-password"></div>
<div class="row"><button id="PasswordButton">Change password</button> <span id="PasswordResult"></span></div>
</div>
<div id="StatusBar"></div>
</div>
<dialog id="confirm"><p id="confirmText"></p><button id="confirmYes" accesskey="y">예(<u>Y</u>)</button> <button id="confirmNo" accesskey="n">아니오(<u>N</u>)</button></dialog>
<script>
"use strict";
const csrf = "{{CSRF}}";
let logLast = 0;
const $ = id => document.getElementById(id);
if (!$("warning").textContent.trim()) $("warning").style.display = "none";
for (const b of document.querySelectorAll("#tabs button[data-page]")) b.onclick = () => {
  for (const o of document.querySelectorAll("#tabs button[data-page]")) o.classList.toggle("active", o === b);
  for (const p of document.querySelectorAll(".page")) p.classList.toggle("active", p.id === b.dataset.page);
};
function post(path, values) {
  return fetch(path, {method: "POST", headers: {"X-CSRF-Token": csrf, "Content-Type": "application/x-www-form-urlencoded"},
                      body: new URLSearchParams(values)});
}
function ask(text) {
  return new Promise(done => {
    $("confirmText").textContent = text;
    $("confirmYes").onclick = () => { $("confirm").close(); done(true); };
    $("confirmNo").onclick = () => { $("confirm").close(); done(false); };
    $("confirm").showModal();
  });
}
function rows(table, data, columns) {
  const body = $(table).tBodies[0];
  body.replaceChildren(...data.map(r => {
    const tr = document.createElement("tr");
    for (let i = 0; i < columns; ++i) { const td = document.createElement("td"); td.textContent = r[i]; tr.appendChild(td); }
    return tr;
  }));
}
let optionsEdited = false;
for (const id of ["EncryptCheckBox", "DesEdit", "CompressioncheckBox", "IPAddressEdit"])
  $(id).addEventListener("input", () => { optionsEdited = true; $("DesEdit").style.visibility = $("EncryptCheckBox").checked ? "visible" : "hidden"; });
async function refresh() {
  const r = await fetch("/api/state?log=" + logLast);
  if (r.status === 401) { location.reload(); return; }
  const s = await r.json();
  document.title = s.caption;
  $("caption").textContent = s.caption;
  $("ApplyButton").textContent = s.applyCaption;
  $("StatusBar").textContent = s.statusBar;
  $("ServerDataLabel").textContent = s.database;
  $("imgName").style.visibility = s.picture ? "visible" : "hidden";
  $("SocketGroupBox").style.display = s.socketGroup ? "" : "none";
  $("LogCheckBox").checked = s.log;
  $("PortEdit").value = s.port;
  $("SessionsEdit").value = s.sessions;
  $("TrustedAddressesMemo").value = s.trusted;
  if (!optionsEdited) {
    $("EncryptCheckBox").checked = s.des;
    $("CompressioncheckBox").checked = s.compression;
    $("IPAddressEdit").value = s.address;
  }
  if (s.logLines.length) {
    const memo = $("LogMemo");
    if (s.logLast - s.logLines.length < logLast && memo.textContent.split("\n").length + s.logLines.length > 501) memo.textContent = "";
    memo.textContent += s.logLines.join("\n") + "\n";
    memo.scrollTop = memo.scrollHeight;
  }
  logLast = s.logLast;
  rows("DBGridUsers", s.users, 4);
  rows("DBGridUsersHistory", s.history, 5);
  $("UserStatus").textContent = s.users.length + " user(s)";
  const f = s.figures;
  $("fConnections").textContent = f.connections; $("fLogins").textContent = f.logins;
  $("fRequests").textContent = f.requests; $("fErrors").textContent = f.errors;
  $("fSelects").textContent = f.selects; $("fExecs").textContent = f.execs;
  $("fBytesIn").textContent = f.bytesIn; $("fBytesOut").textContent = f.bytesOut;
}
$("LogCheckBox").onchange = () => post("/api/log", {on: $("LogCheckBox").checked ? "1" : "0"}).then(refresh);
$("ApplyButton").onclick = async () => {
  await post("/api/options", {des: $("EncryptCheckBox").checked ? "1" : "0", key: $("DesEdit").value,
                              compression: $("CompressioncheckBox").checked ? "1" : "0", address: $("IPAddressEdit").value});
  optionsEdited = false;
  const run = $("ApplyButton").textContent === "서버 중지" ? "0" : "1";  // what the operator sees decides
  const r = await post("/api/toggle", {confirmed: "0", run});
  if (r.status === 409 && await ask((await r.json()).confirm)) await post("/api/toggle", {confirmed: "1", run});
  refresh();
};
$("miClose").onclick = async () => {
  for (let answers = 0;; ++answers) {
    const r = await post("/api/exit", {answers: String(answers)});
    if (r.status !== 409) break;
    if (!await ask((await r.json()).confirm)) return;
  }
  document.body.textContent = "QZTServer: 종료됨";
};
$("PasswordButton").onclick = async () => {
  if ($("NewPassword").value !== $("NewPassword2").value) { $("PasswordResult").textContent = "The new passwords differ."; return; }
  const r = await post("/api/password", {current: $("CurrentPassword").value, password: $("NewPassword").value});
  $("PasswordResult").textContent = r.ok ? "Password changed." : (await r.json()).error;
  for (const id of ["CurrentPassword", "NewPassword", "NewPassword2"]) $(id).value = "";
  refresh();
};
refresh();
setInterval(refresh, 1000);
</script>
</body></html>
)HTML";

}  // namespace qzt
