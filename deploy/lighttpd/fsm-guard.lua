-- SPDX-License-Identifier: ISC
-- lighttpd (mod_magnet): guards the two program URLs before a program runs.
-- A template: run-server.sh fills in @RATE@ (requests per second per client
-- address, 0 = no limit), @BURST@ (requests a client may send at once) and
-- @CONN_LIMIT@ (open requests per client address, 0 = no limit).
--   a POST whose Origin is another site's          403, nothing runs
--   more open requests from one address than allowed 429
--   more requests from one address than the rate     429
-- lighttpd runs one process, so one table of buckets holds every client; it
-- lives in package.loaded, which outlasts a single request.
local rate, burst, conn_limit = @RATE@, @BURST@, @CONN_LIMIT@
local r = lighty.r

local origin = r.req_header["Origin"]
if origin and origin ~= r.req_attr["uri.scheme"] .. "://" .. (r.req_attr["uri.authority"] or "") then
    return 403
end

local addr = r.req_attr["request.remote-addr"]
if conn_limit > 0 then
    local open = 0
    -- Connections lighttpd is only closing do not count.
    for other in lighty.server.irequests() do
        if other.req_attr["request.remote-addr"] == addr and other.req_attr["request.stage"] ~= "close" then
            open = open + 1
        end
    end
    if open > conn_limit then return 429 end
end

if rate > 0 then
    -- A token bucket per address: it holds up to `burst` requests and refills
    -- at `rate` per second.
    local state = package.loaded["fsm.rate"]
    if not state then
        state = { buckets = {}, size = 0 }
        package.loaded["fsm.rate"] = state
    end
    local s, ns = lighty.c.hrtime()
    local now = s + ns / 1e9
    local b = state.buckets[addr]
    if not b then
        -- Keep the table small: drop every bucket that has refilled, which
        -- is every address that has been quiet for burst / rate seconds.
        if state.size >= 10000 then
            for a, old in pairs(state.buckets) do
                if old.tokens + (now - old.at) * rate >= burst then
                    state.buckets[a] = nil
                    state.size = state.size - 1
                end
            end
        end
        b = { tokens = burst, at = now }
        state.buckets[addr] = b
        state.size = state.size + 1
    end
    b.tokens = math.min(burst, b.tokens + (now - b.at) * rate)
    b.at = now
    if b.tokens < 1 then return 429 end
    b.tokens = b.tokens - 1
end
