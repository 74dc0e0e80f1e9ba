-- Wireshark dissector for IDEC's computer-link protocol (ASCII), as `varnok monitor --pcap` captures it: one
-- packet per frame, link type 147 (USER0).
--
--   tshark -X lua_script:/usr/share/varnok/varnok.lua -r capture.pcap -V
--   or copy this file into Wireshark's personal plugins folder (Help > About > Folders).
--
-- A command frame: ENQ, device (2 hex), "0", command ("R" read, "W" write), data type letter ("A" for data
-- registers above 9999, whose operand is then hexadecimal), operand (4 digits), byte count (2 hex; not in the
-- bit forms x y m o r), data, block check code (2 hex), CR. A reply: ACK, device, "0" good or "2" error,
-- data or the 2-character error code, block check code, CR. The block check code is the exclusive-or of
-- every character before it, as two upper-case hexadecimal digits.

local proto = Proto("varnok", "IDEC computer link")

local fields = {
    kind = ProtoField.string("varnok.kind", "Frame"),
    device = ProtoField.uint8("varnok.device", "Device", base.DEC),
    command = ProtoField.string("varnok.command", "Command"),
    type = ProtoField.string("varnok.type", "Data type"),
    operand = ProtoField.uint32("varnok.operand", "Operand", base.DEC),
    byte_count = ProtoField.uint8("varnok.byte_count", "Byte count", base.DEC),
    count = ProtoField.uint16("varnok.count", "Operands", base.DEC),
    data = ProtoField.string("varnok.data", "Data"),
    status = ProtoField.string("varnok.status", "Status"),
    error_code = ProtoField.string("varnok.error_code", "Error code"),
    bcc = ProtoField.string("varnok.bcc", "Block check code"),
    bcc_ok = ProtoField.bool("varnok.bcc_ok", "Block check code matches"),
    answers = ProtoField.framenum("varnok.answers", "Reply to the command in frame", base.NONE,
                                  frametype.REQUEST),
}
proto.fields = fields

local bad_bcc = ProtoExpert.new("varnok.bcc_bad", "Block check code does not match",
                                expert.group.CHECKSUM, expert.severity.WARN)
local malformed = ProtoExpert.new("varnok.malformed", "Frame shorter than its form",
                                  expert.group.MALFORMED, expert.severity.ERROR)
proto.experts = {bad_bcc, malformed}

local ENQ, ACK, CR = 0x05, 0x06, 0x0D
local bit_letters = {x = true, y = true, m = true, o = true, r = true}
local type_names = {
    D = "data register", A = "data register (extended form)", W = "decimal word", X = "inputs",
    Y = "outputs", M = "internal relays", O = "O relays", R = "shift register bits", T = "timer preset",
    C = "counter preset", c = "counter current value", t = "timer current value", L = "link register",
    x = "input", y = "output", m = "internal relay", o = "O relay", r = "shift register bit",
}

-- Pairing on the first pass: each reply is the answer to the command before it.
local pending_command = nil
local answers = {}

function proto.init()
    pending_command = nil
    answers = {}
end

-- The block check code of the frame: the exclusive-or of every byte before the last three.
local function block_check(tvb, length)
    local sum = 0
    for i = 0, length - 4 do
        sum = bit.bxor(sum, tvb(i, 1):uint())
    end
    return string.format("%02X", sum)
end

local function add_block_check(tree, tvb, length)
    if length < 4 or tvb(length - 1, 1):uint() ~= CR then
        tree:add_proto_expert_info(malformed)
        return false
    end
    local sent = tvb(length - 3, 2)
    tree:add(fields.bcc, sent)
    local ok = sent:string() == block_check(tvb, length)
    tree:add(fields.bcc_ok, sent, ok)
    if not ok then
        tree:add_proto_expert_info(bad_bcc)
    end
    return ok
end

local function dissect_command(tvb, pinfo, tree, length)
    tree:add(fields.kind, tvb(0, 1), "command")
    if length < 13 then
        tree:add_proto_expert_info(malformed)
        return "command (short)"
    end
    local device = tonumber(tvb(1, 2):string(), 16)
    if device then
        tree:add(fields.device, tvb(1, 2), device)
    end
    local command = tvb(4, 1):string()
    tree:add(fields.command, tvb(4, 1), command == "R" and "R (read)" or command == "W" and "W (write)" or command)
    local letter = tvb(5, 1):string()
    tree:add(fields.type, tvb(5, 1), type_names[letter] and (letter .. " (" .. type_names[letter] .. ")") or letter)
    local operand = tonumber(tvb(6, 4):string(), letter == "A" and 16 or 10)
    if operand then
        tree:add(fields.operand, tvb(6, 4), operand)
    end
    local count = 1
    local data_at = 10
    if not bit_letters[letter] then
        local bytes = tonumber(tvb(10, 2):string(), 16)
        if bytes then
            tree:add(fields.byte_count, tvb(10, 2), bytes)
            count = math.floor(bytes / 2)
        end
        data_at = 12
    end
    tree:add(fields.count, tvb(data_at, 0), count)
    if length - 3 > data_at then
        tree:add(fields.data, tvb(data_at, length - 3 - data_at))
    end
    add_block_check(tree, tvb, length)
    if not pinfo.visited then
        pending_command = pinfo.number
    end
    local shown = (letter == "A" and "D" or letter) .. (operand or "?")
    return string.format("%s %s x%d, device %s", command == "W" and "write" or command == "R" and "read" or command,
                         shown, count, device or "?")
end

local function dissect_reply(tvb, pinfo, tree, length)
    tree:add(fields.kind, tvb(0, 1), "reply")
    if not pinfo.visited then
        answers[pinfo.number] = pending_command
        pending_command = nil
    end
    if answers[pinfo.number] then
        tree:add(fields.answers, answers[pinfo.number])
    end
    if length < 7 then
        tree:add_proto_expert_info(malformed)
        return "reply (short)"
    end
    local device = tonumber(tvb(1, 2):string(), 16)
    if device then
        tree:add(fields.device, tvb(1, 2), device)
    end
    local status = tvb(3, 1):string()
    local summary
    if status == "0" then
        tree:add(fields.status, tvb(3, 1), "0 (good)")
        if length > 7 then
            tree:add(fields.data, tvb(4, length - 7))
        end
        summary = "good"
    elseif status == "2" then
        tree:add(fields.status, tvb(3, 1), "2 (error)")
        tree:add(fields.error_code, tvb(4, 2))
        summary = "error " .. tvb(4, 2):string()
    else
        tree:add(fields.status, tvb(3, 1), status .. " (not a reply status)")
        summary = "unrecognised"
    end
    if not add_block_check(tree, tvb, length) then
        summary = summary .. ", bad block check"
    end
    return string.format("%s, device %s", summary, device or "?")
end

function proto.dissector(tvb, pinfo, tree)
    local length = tvb:len()
    if length == 0 then
        return 0
    end
    pinfo.cols.protocol = "IDEC"
    local subtree = tree:add(proto, tvb(0, length))
    local first = tvb(0, 1):uint()
    local info
    if first == ENQ then
        info = "Command: " .. dissect_command(tvb, pinfo, subtree, length)
    elseif first == ACK then
        info = "Reply: " .. dissect_reply(tvb, pinfo, subtree, length)
    else
        subtree:add(fields.kind, tvb(0, 1), "not a frame")
        info = "not a frame"
    end
    pinfo.cols.info = info
    subtree:append_text(": " .. info)
    return length
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, proto)
