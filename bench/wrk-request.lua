-- SPDX-License-Identifier: ISC
-- wrk script of the benchmarks, the same for fsm and every peer: sends
-- BENCH_METHOD (POST by default, PUT or GET) with the body in the file
-- $BENCH_BODY (none for GET) and, if set, the header "Authorization:
-- $BENCH_AUTHORIZATION". With BENCH_NAMES=n above 1 each thread cycles
-- through n documents, so concurrent requests mostly touch different ones:
-- a POST puts the name in the body's first line and in the query string
-- (where the durable-save floor takes it), a PUT or GET appends it to the
-- path. A reply counts as bad unless its status is one of BENCH_STATUS
-- (comma-separated, default 200) and its body begins with BENCH_EXPECT
-- (default "OK\n"). Every reply goes through that same check.
local threads = {}

function setup(thread)
   thread:set("id", #threads + 1)
   table.insert(threads, thread)
end

function init(args)
   bad = 0
   ok_status = {}
   for s in string.gmatch(os.getenv("BENCH_STATUS") or "200", "%d+") do
      ok_status[tonumber(s)] = true
   end
   expect = os.getenv("BENCH_EXPECT") or "OK\n"
   local method = os.getenv("BENCH_METHOD") or "POST"
   local body = nil
   local file = os.getenv("BENCH_BODY")
   if file and file ~= "" then
      local f = assert(io.open(file, "rb"))
      body = f:read("*a")
      f:close()
   end
   local headers = {}
   local auth = os.getenv("BENCH_AUTHORIZATION")
   if auth and auth ~= "" then headers["Authorization"] = auth end
   if method == "POST" then headers["Content-Type"] = "text/plain" end
   local names = tonumber(os.getenv("BENCH_NAMES") or "1")
   queue = {}
   for k = 1, names do
      local b, path = body, wrk.path
      if names > 1 then
         local suffix = "t" .. id .. "n" .. k
         if method == "POST" then
            local cut = body:find("\n", 1, true)
            local doc = body:sub(1, cut - 1) .. suffix
            b, path = doc .. body:sub(cut), wrk.path .. "?" .. doc
         else
            path = wrk.path .. suffix
         end
      end
      queue[k] = wrk.format(method, path, headers, b)
   end
   turn = 0
end

function request()
   turn = turn % #queue + 1
   return queue[turn]
end

function response(status, headers, body)
   if not ok_status[status] or body:sub(1, #expect) ~= expect then
      bad = bad + 1
   end
end

function done(summary, latency, requests)
   local b = 0
   for _, t in ipairs(threads) do
      b = b + t:get("bad")
   end
   local e = summary.errors
   io.write(string.format("BENCH requests=%d seconds=%.6f bad=%d errors=%d p99ms=%.1f\n",
      summary.requests, summary.duration / 1e6, b,
      e.connect + e.read + e.write + e.status + e.timeout, latency:percentile(99) / 1000))
end
