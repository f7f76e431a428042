-- SPDX-License-Identifier: ISC
-- lighttpd (mod_magnet): guards the two program URLs before a program runs.
-- A template: run-server.sh fills in @RATE@ (requests per second per client
-- address, 0 = no limit), @BURST@ (requests a client may send at once),
-- @SITE_RATE@ and @SITE_BURST@ (the same over all addresses together) and
-- @CONN_LIMIT@ (open requests per client address, 0 = no limit).
--   a POST whose Origin is another site's          403, nothing runs
--   more open requests from one address than allowed 429
--   more requests from one address than the rate     429
--   more requests from all addresses than the site's rate  429
-- lighttpd runs one process, so one table of buckets holds every client; it
-- lives in package.loaded, which outlasts a single request.
local rate, burst, conn_limit = @RATE@, @BURST@, @CONN_LIMIT@
local site_rate, site_burst = @SITE_RATE@, @SITE_BURST@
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

-- A token bucket holds up to `burst` requests and refills at `rate` per
-- second; one per client address and, with site_rate, one for all addresses
-- together (the key "*", which no address is). A request takes a token from
-- each, and only when each has one.
local function bucket(state, key, per_second, size, now)
    local b = state.buckets[key]
    if not b then
        -- Keep the table small: drop every bucket that has refilled, which
        -- is every address that has been quiet for burst / rate seconds.
        if state.size >= 10000 then
            for a, old in pairs(state.buckets) do
                if a ~= "*" and old.tokens + (now - old.at) * old.rate >= old.size then
                    state.buckets[a] = nil
                    state.size = state.size - 1
                end
            end
        end
        b = { tokens = size, at = now, rate = per_second, size = size }
        state.buckets[key] = b
        state.size = state.size + 1
    end
    b.tokens = math.min(size, b.tokens + (now - b.at) * per_second)
    b.at = now
    return b
end

if rate > 0 or site_rate > 0 then
    local state = package.loaded["fsm.rate"]
    if not state then
        state = { buckets = {}, size = 0 }
        package.loaded["fsm.rate"] = state
    end
    local s, ns = lighty.c.hrtime()
    local now = s + ns / 1e9
    local mine = rate > 0 and bucket(state, addr, rate, burst, now)
    local all = site_rate > 0 and bucket(state, "*", site_rate, site_burst, now)
    if (mine and mine.tokens < 1) or (all and all.tokens < 1) then return 429 end
    if mine then mine.tokens = mine.tokens - 1 end
    if all then all.tokens = all.tokens - 1 end
end
