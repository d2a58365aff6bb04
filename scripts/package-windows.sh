#!/usr/bin/env bash
# Builds the Windows release and packs it:
#
#   scripts/package-windows.sh        -> dist/goods-pricing-windows-x64.zip
#
# The zip holds one folder, goods-pricing-windows-x64\, with goods-pricing.exe (statically linked:
# no DLL beside it), config\config.example.yaml and README.txt (how to run it, in Chinese and
# English). The Windows libraries come from scripts/build-windows-deps.sh (built once, then cached);
# the build goes to build-mingw-release/.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
cd "$repo"
name=goods-pricing-windows-x64
build="$repo/build-mingw-release"

"$repo/scripts/install-windows-tools.sh"
if ! command -v zip >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq zip >/dev/null ||
    { "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq &&
      DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -qq zip >/dev/null; }
fi
"$repo/scripts/build-windows-deps.sh"

cmake -S "$repo" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target goods-pricing
[ -f "$build/goods-pricing.exe" ] || { echo "no goods-pricing.exe: see the cmake output above" >&2; exit 1; }

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/config"
x86_64-w64-mingw32-strip -o "$stage/$name/goods-pricing.exe" "$build/goods-pricing.exe"
# Windows line ends in the text files, which Notepad shows; the byte order mark tells it UTF-8.
sed 's/$/\r/' config/config.example.yaml >"$stage/$name/config/config.example.yaml"
{ printf '\xef\xbb\xbf'; sed 's/$/\r/' <<'TXT'
goods-pricing (Lorvo 商品定价) for Windows / Windows 版
======================================================

中文
----
运行方法:
1. 把 goods-pricing-windows-x64.zip 解压到一个文件夹 (例如 D:\goods-pricing)。
2. 在 config 文件夹里把 config.example.yaml 复制一份, 改名为 config.yaml,
   用记事本打开并按需修改 (端口 port、回调地址 callback_url、定时间隔 timer_interval 等)。
3. 双击 goods-pricing.exe。程序没有控制台窗口, 会打开一个日志窗口
   "Lorvo商品定价 - 日志", 所有日志都显示在这里。
4. 关闭日志窗口即退出程序。

数据库保存在程序所在文件夹下的 data\goods_pricing.db (首次运行时自动创建)。
程序从当前文件夹读取 config\config.yaml 和 data\, 双击运行时就是程序所在的文件夹。
如果配置文件缺失或有误, 程序会弹出"错误"对话框并退出。
Windows 防火墙第一次可能询问是否允许程序联网: 只需本机访问时可以拒绝。

安全:
默认情况下 API 没有任何认证, 在本机所有网络接口上监听, 每个回复都带
"Access-Control-Allow-Origin: *"。因此凡是能连到这个端口的人 (局域网里的其他电脑,
或者本机浏览器里打开的任何网页) 都可以: 通过 /api/token/list 读取卖家正在使用的
Lorvo 登录令牌 (token), 添加、修改、删除令牌, 通过 /api/lorvo/login 登录 Lorvo,
读取和修改价格设置。通信是明文 HTTP。
在 config\config.yaml 里可以用三个可选的键来限制 (默认都没有; 修改后需重启程序):
- bind_address: 127.0.0.1
  只在本机监听 (IPv6 用 ::1)。此时 Host 请求头不是 localhost、127.0.0.1 或 [::1]
  的请求一律返回 403 "403 Forbidden: Host not allowed", 以防 DNS 重绑定攻击。
- allowed_origins:
    - https://shop.example
  只有列出的网页来源 (scheme://host[:port], 不带路径) 才能读取回复。
- api_key: 一串足够长的随机字符 (可打印 ASCII, 不含空格)
  每个请求都必须带请求头 "X-Api-Key: <该值>", 否则返回 401 "401 Unauthorized"。
  该值不会写入日志。

English
-------
How to run it:
1. Unzip goods-pricing-windows-x64.zip into a folder (for example D:\goods-pricing).
2. In the config folder, copy config.example.yaml to config.yaml and edit it in Notepad as
   needed (port, callback_url, timer_interval, ...).
3. Double-click goods-pricing.exe. There is no console: the program opens a log window,
   "Lorvo商品定价 - 日志", which shows every log entry.
4. Closing the log window stops the program.

The database is data\goods_pricing.db beside the program (made on the first run). The program
reads config\config.yaml and data\ from its current folder, which is the program's own folder
when you double-click it. A missing or broken config file shows an "错误" (error) box, then the
program exits.
The first start may make Windows Firewall ask whether the program may use the network: deny it
if only this computer talks to the service.

Security:
By default the API has no authentication, listens on every network interface of the computer,
and every answer carries "Access-Control-Allow-Origin: *". So anyone who reaches the port (another
computer on the network, or any web page open in a browser on this computer) can read the
seller's live Lorvo session tokens through /api/token/list, add, change and delete tokens, log in
to Lorvo through /api/lorvo/login, and read and change the price settings. The traffic is plain
HTTP.
Three optional keys in config\config.yaml limit that (none is set by default; restart the program
after a change):
- bind_address: 127.0.0.1
  Listen on this computer only (::1 for IPv6). Requests whose Host header is not localhost,
  127.0.0.1 or [::1] then get 403 "403 Forbidden: Host not allowed" (against DNS rebinding).
- allowed_origins:
    - https://shop.example
  Only pages of the listed origins (scheme://host[:port], no path) may read the answers.
- api_key: a long random text (printable ASCII, no spaces)
  Every request must send the header "X-Api-Key: <that text>", or it gets 401
  "401 Unauthorized". The key is never written to the log.
TXT
} >"$stage/$name/README.txt"

mkdir -p dist
rm -f "dist/$name.zip"
# Fixed time stamps, no extra attributes: the same inputs give the same zip.
find "$stage/$name" -exec touch -d '2000-01-01 00:00:00 UTC' {} +
(cd "$stage" && zip -q -X -r "$repo/dist/$name.zip" "$name")
echo "dist/$name.zip:"
unzip -l "dist/$name.zip"
