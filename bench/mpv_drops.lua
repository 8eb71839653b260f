-- Loaded into mpv by bench/run: at its end, the frames it dropped and the frames
-- it showed late, as mpv counted them while playing (read while it plays: the
-- properties are gone at shutdown).
local dropped, decoder_dropped, delayed = 0, 0, 0
mp.add_periodic_timer(0.1, function()
    dropped = mp.get_property_number("frame-drop-count", dropped)
    decoder_dropped = mp.get_property_number("decoder-frame-drop-count", decoder_dropped)
    delayed = mp.get_property_number("vo-delayed-frame-count", delayed)
end)
mp.register_event("shutdown", function()
    io.stderr:write(string.format("mpv-frames dropped %d decoder_dropped %d delayed %d\n", dropped,
                                  decoder_dropped, delayed))
end)
