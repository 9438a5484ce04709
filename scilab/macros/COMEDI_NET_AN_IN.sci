// Scicos interface function of the remote analog input block (physical units), and the helpers
// that both remote analog input blocks share.

// Scilab internal character codes of txt, one per character (what the block decodes).
// Returns [] and an error text when txt holds a character that has no code.
function [codes, err] = morva_text_codes(txt)
    codes = [];
    err = "";
    if txt == "" then
        return
    end
    map = %nan * ones(1, 256);
    lower = "0123456789abcdefghijklmnopqrstuvwxyz_#!$ ();:+-*/\=.,''[]%|&<>~^";
    map(ascii(lower) + 1) = 0:length(lower) - 1;
    map(ascii("ABCDEFGHIJKLMNOPQRSTUVWXYZ") + 1) = -(10:35);
    map(ascii("""?@`{}") + 1) = [-53, -38, -61, -59, -54, -55];
    map(9 + 1) = -40;
    a = ascii(txt);
    codes = map(a + 1);
    bad = find(isnan(codes));
    if bad <> [] then
        err = msprintf("the character ''%s'' cannot be passed to the block", part(txt, bad(1)));
        codes = [];
    end
endfunction

// The block's integer parameters: the five text lengths, then the five texts' codes, in the
// order given. Returns [] and an error text for parameters the block cannot use.
function [ipar, err] = morva_net_an_in_ipar(host, dev, subdev, chan, rng, order)
    ipar = [];
    err = "";
    texts = [host; dev; subdev; chan; rng];
    names = ["Server host"; "Device number"; "Subdevice"; "Channel"; "Range"];
    if host == "" | grep(host, ["/", " "]) <> [] then
        err = "Server host: a host name or address, optionally followed by :port, is expected";
        return
    end
    for k = 2:5
        if isempty(regexp(texts(k), "/^[0-9]{1,9}$/")) then
            err = names(k) + ": a non-negative whole number is expected";
            return
        end
    end
    lens = [];
    codes = [];
    for k = order
        if length(texts(k)) > 1023 then
            err = names(k) + ": at most 1023 characters";
            return
        end
        [c, e] = morva_text_codes(texts(k));
        if e <> "" then
            err = names(k) + ": " + e;
            return
        end
        lens = [lens; length(texts(k))];
        codes = [codes; c(:)];
    end
    ipar = [lens; codes];
endfunction

// The "set" and "define" jobs of both remote analog input blocks; order is the text order of
// the block body, body the block library it needs ("phys" or "raw").
function [x, y, typ] = morva_net_an_in_job(job, arg1, gui, order, body)
    x = [];
    y = [];
    typ = [];
    select job
    case "set" then
        x = arg1;
        graphics = arg1.graphics;
        exprs = graphics.exprs;
        model = arg1.model;
        refused = "";
        while %t do
            [ok, host, dev, subdev, chan, rng, exprs] = scicos_getvalue( ..
                "Set the remote analog input (morva server) parameters", ..
                ["Server host (name or address, :port optional)"; "Device number"; ..
                 "Subdevice"; "Channel"; "Range"], ..
                list("str", -1, "str", -1, "str", -1, "str", -1, "str", -1), exprs);
            if ~ok then
                break
            end
            [ipar, err] = morva_net_an_in_ipar(host, dev, subdev, chan, rng, order);
            if err == "" & morva_linked_body() <> body then
                err = msprintf("needs the ""%s"" block library; the loader linked ""%s""", ..
                               body, morva_linked_body());
            end
            if err <> "" then
                refused = gui + ": " + err;
                message(refused);
            else
                refused = "";
                model.ipar = ipar;
                graphics.exprs = exprs;
                x.graphics = graphics;
                x.model = model;
                break
            end
        end
        // A diagram evaluated without dialogs gets no second chance: keeping the previous
        // parameters would read another channel, or another server, without a word.
        if ~ok & refused <> "" then
            error(refused);
        end
    case "define" then
        exprs = ["127.0.0.1"; "0"; "0"; "0"; "0"];
        model = scicos_model();
        model.sim = list("comedi_net_an_in", 4);
        model.in = [];
        model.out = 1;
        model.out2 = 1;
        model.outtyp = 1;
        model.evtin = 1;
        model.ipar = morva_net_an_in_ipar(exprs(1), exprs(2), exprs(3), exprs(4), exprs(5), order);
        model.blocktype = "d";
        model.dep_ut = [%f %f];
        x = standard_define([4 2], model, exprs, []);
        x.gui = gui;  // standard_define names the function that called it
    end
endfunction

// Remote analog input, value in the channel's physical unit (libtarnel).
function [x, y, typ] = COMEDI_NET_AN_IN(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = morva_net_an_in_job(job, arg1, "COMEDI_NET_AN_IN", 1:5, "phys");
endfunction

// Remote analog input, raw sample (libtarnel_raw). Its body takes the device before the host.
function [x, y, typ] = COMEDI_NET_AN_IN_RAW(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = morva_net_an_in_job(job, arg1, "COMEDI_NET_AN_IN_RAW", [2 1 3 4 5], "raw");
endfunction
