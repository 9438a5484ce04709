// Scicos interface functions of the remote analog input blocks: COMEDI_NET_AN_IN (physical
// units, libtarnel) and COMEDI_NET_AN_IN_RAW (raw sample, libtarnel_raw). COMEDI_NET_AN_IN holds
// the code of both; COMEDI_NET_AN_IN_RAW calls it with its own name as third argument. The
// helpers are nested, so that loading the blocks defines these two names and nothing else.

function [x, y, typ] = COMEDI_NET_AN_IN(job, arg1, arg2)
    // Scilab internal character codes of txt, one per character (what the block decodes).
    // Returns [] and an error text when txt holds a character that has no code.
    function [codes, err] = text_codes(txt)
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
    // order given. The numbers are taken as written (digits only), never evaluated. Returns []
    // and an error text for parameters the block cannot use.
    function [ipar, err] = net_an_in_ipar(texts, order)
        ipar = [];
        err = "";
        names = ["Server host"; "Device number"; "Subdevice"; "Channel"; "Range"];
        if texts(1) == "" | grep(texts(1), ["/", " "]) <> [] then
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
            [c, e] = text_codes(texts(k));
            if e <> "" then
                err = names(k) + ": " + e;
                return
            end
            lens = [lens; length(texts(k))];
            codes = [codes; c(:)];
        end
        ipar = [lens; codes];
    endfunction

    // The block body the loader linked: only the raw-count library brings getNumData with it.
    function b = linked_body()
        b = "phys";
        if c_link("getNumData") then
            b = "raw";
        end
    endfunction

    gui = "COMEDI_NET_AN_IN";
    order = 1:5;
    body = "phys";
    if argn(2) >= 3 then
        if typeof(arg2) == "string" then
            if arg2 == "COMEDI_NET_AN_IN_RAW" then
                // Its body takes the device before the host.
                gui = arg2;
                order = [2 1 3 4 5];
                body = "raw";
            end
        end
    end
    x = [];
    y = [];
    typ = [];
    select job
    case "set" then
        x = arg1;
        graphics = arg1.graphics;
        exprs = graphics.exprs;
        model = arg1.model;
        // Without a person at the dialog (a diagram simulated by script, or Xcos updating its
        // blocks) a refusal is an error: keeping the previous parameters would read another
        // channel, or another server, without a word.
        scripted = isequal(scicos_getvalue, setvalue);
        while %t do
            [ok, host, dev, subdev, chan, rng, exprs] = scicos_getvalue( ..
                "Set the remote analog input (morva server) parameters", ..
                ["Server host (name or address, :port optional)"; "Device number"; ..
                 "Subdevice"; "Channel"; "Range"], ..
                list("str", -1, "str", -1, "str", -1, "str", -1, "str", -1), exprs);
            if ~ok then
                if scripted then
                    error(gui + ": the block''s parameters cannot be read");
                end
                break  // cancelled: the block keeps its parameters
            end
            [ipar, err] = net_an_in_ipar([host; dev; subdev; chan; rng], order);
            if err == "" & linked_body() <> body then
                err = msprintf("needs the ""%s"" block library; the loader linked ""%s""", ..
                               body, linked_body());
            end
            if err == "" then
                model.ipar = ipar;
                graphics.exprs = exprs;
                x.graphics = graphics;
                x.model = model;
                break
            end
            message(gui + ": " + err);
            if scripted then
                error(gui + ": " + err);
            end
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
        model.ipar = net_an_in_ipar(exprs, order);
        model.blocktype = "d";
        model.dep_ut = [%f %f];
        x = standard_define([4 2], model, exprs, []);
        x.gui = gui;  // standard_define names the function that called it
    end
endfunction

// Remote analog input, raw sample (libtarnel_raw).
function [x, y, typ] = COMEDI_NET_AN_IN_RAW(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = COMEDI_NET_AN_IN(job, arg1, "COMEDI_NET_AN_IN_RAW");
endfunction
