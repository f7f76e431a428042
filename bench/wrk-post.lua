-- SPDX-License-Identifier: ISC
-- wrk script of the benchmark: POSTs the request body in the file $BENCH_BODY.
-- With BENCH_NAMES=n above 1 the document name (the first line) cycles through
-- n names per thread, so concurrent saves mostly write different documents;
-- the name is also the query string, where the durable-save floor takes it.
-- A reply that is not status 200 with a body beginning "OK\n" counts as bad.
local threads = {}

function setup(thread)
   thread:set("id", #threads + 1)
   table.insert(threads, thread)
end

function init(args)
   bad = 0
   local f = assert(io.open(os.getenv("BENCH_BODY"), "rb"))
   local body = f:read("*a")
   f:close()
   local names = tonumber(os.getenv("BENCH_NAMES") or "1")
   local cut = body:find("\n", 1, true)
   local name, rest = body:sub(1, cut - 1), body:sub(cut)
   queue = {}
   for k = 1, names do
      local b, path = body, wrk.path
      if names > 1 then
         local doc = name .. "t" .. id .. "n" .. k
         b, path = doc .. rest, wrk.path .. "?" .. doc
      end
      queue[k] = wrk.format("POST", path, {["Content-Type"] = "text/plain"}, b)
   end
   turn = 0
end

function request()
   turn = turn % #queue + 1
   return queue[turn]
end

function response(status, headers, body)
   if status ~= 200 or body:sub(1, 3) ~= "OK\n" then
      bad = bad + 1
   end
end

function done(summary, latency, requests)
   local b = 0
   for _, t in ipairs(threads) do
      b = b + t:get("bad")
   end
   local e = summary.errors
   io.write(string.format("BENCH requests=%d seconds=%.6f bad=%d errors=%d\n",
      summary.requests, summary.duration / 1e6, b,
      e.connect + e.read + e.write + e.status + e.timeout))
end
