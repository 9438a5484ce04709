// Scicos interface functions of the block family MORVA_AI, MORVA_AO, MORVA_DI and MORVA_DO
// (libmorva_blocks). MORVA_AI holds the family's code; the other three call it with their own
// name as third argument. Its helpers are nested in it, so that loading the family defines these
// four names and nothing else.

function [x, y, typ] = MORVA_AI(job, arg1, arg2)
    // What each kind of block asks for, its defaults and its computational function.
    function k = block_kind(gui)
        k = struct();
        k.gui = gui;
        k.sim = convstr(gui, "l");
        select gui
        case "MORVA_AI" then
            k.title = "Remote analog input (morva server): volts";
            k.what = "Channels"; k.subdev = "0"; k.hasRange = %t; k.isInput = %t;
        case "MORVA_AO" then
            k.title = "Remote analog output (morva server): writes its input, in volts, every step";
            k.what = "Channels"; k.subdev = "1"; k.hasRange = %t; k.isInput = %f;
        case "MORVA_DI" then
            k.title = "Remote digital input lines (morva server): 0 or 1";
            k.what = "Lines"; k.subdev = "2"; k.hasRange = %f; k.isInput = %t;
        case "MORVA_DO" then
            k.title = "Remote digital output lines (morva server): " + ..
                      "1 for an input above 0.5, else 0";
            k.what = "Lines"; k.subdev = "2"; k.hasRange = %f; k.isInput = %f;
        end
    endfunction

    // The whole numbers written in txt: "3", "[0 1 2]", "0, 1", "[0;1]", "0:3". Only digits,
    // separators and ranges are read, never a Scilab expression, so no variable of the
    // workspace or of the diagram's context can stand in for a number. [] for anything else.
    function v = whole_numbers(txt)
        v = [];
        t = stripblanks(txt);
        if part(t, 1) == "[" & part(t, length(t)) == "]" then
            t = part(t, 2:length(t) - 1);
        end
        items = tokens(t, [" ", ",", ";", ascii(9)]);
        if items == [] then
            return
        end
        found = [];
        for item = items'
            if ~isempty(regexp(item, "/^[0-9]{1,10}$/")) then
                found = [found, strtod(item)];
            elseif ~isempty(regexp(item, "/^[0-9]{1,10}:[0-9]{1,10}$/")) then
                ends = strtod(tokens(item, ":"));
                if ends(1) > ends(2) | ends(2) - ends(1) >= 32 then
                    return
                end
                found = [found, ends(1):ends(2)];
            else
                return
            end
        end
        if or(found > 2^31 - 1) then
            return
        end
        v = found;
    endfunction

    // Why the client library could not use host ("" when it can): a name or address, then
    // optionally ":port", "[IPv6 address]" with an optional ":port", or a bare IPv6 address.
    function why = host_problem(host)
        why = "";
        if host == "" | length(host) > 255 | grep(host, ["/", " "]) <> [] then
            why = "a host name or address, optionally followed by :port, is expected";
            return
        end
        if or(ascii(host) < 33 | ascii(host) > 126) then
            why = "plain ASCII characters only";
            return
        end
        node = host;
        port = [];
        if part(host, 1) == "[" then
            close = strindex(host, "]");
            rest = "";
            if close <> [] then
                rest = part(host, close(1) + 1:length(host));
                node = part(host, 2:close(1) - 1);
            end
            if close == [] | (rest <> "" & part(rest, 1) <> ":") then
                why = "an IPv6 address in brackets is written [address] or [address]:port";
                return
            end
            if rest <> "" then
                port = part(rest, 2:length(rest));
            end
        else
            colons = strindex(host, ":");
            if size(colons, "*") == 1 then
                node = part(host, 1:colons - 1);
                port = part(host, colons + 1:length(host));
            end
        end
        if node == "" then
            why = "the host name or address is missing";
        elseif port <> [] then
            number = 0;
            if ~isempty(regexp(port, "/^[0-9]{1,5}$/")) then
                number = strtod(port);
            end
            if number < 1 | number > 65535 then
                why = msprintf("the port ""%s"" is not a number from 1 to 65535", port);
            end
        end
    endfunction

    // Reads the dialog's texts and packs them: device, subdevice, range, the number of channels,
    // the channels, the host's length and its characters. Returns [] and the reason otherwise.
    function [ipar, chans, err] = block_ipar(texts, k)
        ipar = [];
        chans = [];
        err = "";
        host = texts(1);
        why = host_problem(host);
        if why <> "" then
            err = "Server host: " + why + msprintf(" (given: ""%s"")", host);
            return
        end
        names = ["Device"; "Subdevice"; "Range"];
        at = [2; 3; 5];
        vals = [0; 0; 0];
        for i = 1:3
            if i == 3 & ~k.hasRange then
                break
            end
            v = whole_numbers(texts(at(i)));
            if size(v, "*") <> 1 then
                err = names(i) + ": one non-negative whole number is expected" + ..
                      msprintf(" (given: ""%s"")", texts(at(i)));
                return
            end
            vals(i) = v;
        end
        chans = whole_numbers(texts(4));
        if size(chans, "*") < 1 | size(chans, "*") > 32 then
            err = k.what + ": 1 to 32 non-negative whole numbers are expected" + ..
                  msprintf(" (given: ""%s"")", texts(4));
            chans = [];
            return
        end
        ipar = [vals; size(chans, "*"); chans(:); length(host); ascii(host)'];
    endfunction

    // The text the block shows: its kind, host and channels.
    function s = block_style(gui, host, chans)
        s = "blockWithLabel;verticalLabelPosition=middle;" + ..
            msprintf("displayedLabel=%s<BR>%s<BR>ch %s", part(gui, 7:8), host, ..
                     strcat(string(chans(:)'), ","));
    endfunction

    gui = "MORVA_AI";
    if argn(2) >= 3 then
        if typeof(arg2) == "string" then
            if or(arg2 == ["MORVA_AO", "MORVA_DI", "MORVA_DO"]) then
                gui = arg2;
            end
        end
    end
    x = [];
    y = [];
    typ = [];
    k = block_kind(gui);
    select job
    case "set" then
        x = arg1;
        graphics = arg1.graphics;
        exprs = graphics.exprs;
        model = arg1.model;
        labels = ["Server host (name or address, :port optional)"; "Device"; "Subdevice"; ..
                  k.what + " (one or several, e.g. [0 1 2] or 0:3)"];
        if k.hasRange then
            labels = [labels; "Range"];
        end
        // Every field is taken as text and read by block_ipar, so that the dialog itself
        // never evaluates an expression.
        types = list();
        for i = 1:size(labels, "*")
            types($ + 1) = "str";
            types($ + 1) = -1;
        end
        // Without a person at the dialog (a diagram simulated by script, or Xcos updating its
        // blocks) a refusal is an error: keeping the previous parameters would read or write
        // other channels without a word.
        scripted = isequal(scicos_getvalue, setvalue);
        while %t do
            if k.hasRange then
                [ok, host, dev, subdev, chans, rng, exprs] = scicos_getvalue(k.title, labels, ..
                                                                            types, exprs);
                texts = [host; dev; subdev; chans; rng];
            else
                [ok, host, dev, subdev, chans, exprs] = scicos_getvalue(k.title, labels, ..
                                                                       types, exprs);
                texts = [host; dev; subdev; chans];
            end
            if ~ok then
                if scripted then
                    error(gui + ": the block''s parameters cannot be read");
                end
                break  // cancelled: the block keeps its parameters
            end
            [ipar, chans, err] = block_ipar(texts, k);
            if err == "" then
                n = size(chans, "*");
                if k.isInput then
                    [model, graphics, ok] = check_io(model, graphics, [], n, 1, []);
                else
                    [model, graphics, ok] = check_io(model, graphics, n, [], 1, []);
                end
                model.ipar = ipar;
                graphics.exprs = exprs;
                graphics.style = block_style(gui, host, chans);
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
        exprs = ["127.0.0.1"; "0"; k.subdev; "0"];
        if k.hasRange then
            exprs = [exprs; "0"];
        end
        model = scicos_model();
        model.sim = list(k.sim, 4);
        if k.isInput then
            model.in = [];
            model.out = 1;
            model.out2 = 1;
            model.outtyp = 1;
            model.dep_ut = [%f %f];
        else
            model.in = 1;
            model.in2 = 1;
            model.intyp = 1;
            model.out = [];
            // Written after its input is computed in the same step.
            model.dep_ut = [%t %f];
        end
        model.evtin = 1;
        model.ipar = block_ipar(exprs, k);
        model.blocktype = "d";
        x = standard_define([3 2], model, exprs, []);
        x.gui = gui;
        x.graphics.style = block_style(gui, "127.0.0.1", 0);
    end
endfunction

// Remote analog output: writes its input (one value per channel) every step.
function [x, y, typ] = MORVA_AO(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = MORVA_AI(job, arg1, "MORVA_AO");
endfunction

// Remote digital input lines: 0 or 1 per line.
function [x, y, typ] = MORVA_DI(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = MORVA_AI(job, arg1, "MORVA_DI");
endfunction

// Remote digital output lines: 1 for an input above 0.5, else 0.
function [x, y, typ] = MORVA_DO(job, arg1, arg2)
    if argn(2) < 2 then
        arg1 = [];
    end
    [x, y, typ] = MORVA_AI(job, arg1, "MORVA_DO");
endfunction
