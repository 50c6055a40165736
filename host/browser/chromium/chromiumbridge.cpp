// chromiumbridge.cpp - the page side of the bridge as one script text. It
// keeps its own references to XMLHttpRequest and JSON taken before the
// page's scripts run, so a page cannot read the secret by replacing them.
#include "browser/chromium/chromiumbridge.h"

#include <string.h>

#include "browser/chromium/devtoolsclient.h"
#include "core/core.h"
#include "core/text.h"

// Arguments: the server URL, the content origin, the secret, the window id
// (JSON strings) and the hash body bound.
static const char *const BridgeScript =
    "(function(S,O,T,W,M){'use strict';"
    "if(location.origin!==O)return;"
    "var X=XMLHttpRequest,P=X.prototype,A=Reflect.apply,J=JSON.stringify,E=Error,"
    "U=Uint8Array,D=Object.defineProperty,F=Object.freeze,op=P.open,sh=P.setRequestHeader,"
    "sd=P.send,st=Object.getOwnPropertyDescriptor(P,'status').get,"
    "tx=Object.getOwnPropertyDescriptor(P,'statusText').get,"
    "rt=Object.getOwnPropertyDescriptor(P,'responseText').get,fails=0;"
    "function bad(){throw new E('Invalid argument format');}"
    "function req(m,p,b){if(fails>=5)throw new E('Connection skipped - too many failures');"
    "var x=new X(),s=0,c=0;try{A(op,x,[m,S+p,false]);"
    "A(sh,x,['Content-Type','application/json']);A(sh,x,['X-ORB-Token',T]);"
    "A(sd,x,[b===undefined?null:b]);s=A(st,x,[]);}catch(e){s=0;c=e&&e.code|0;}"
    "if(!s){fails++;throw new E('Connection failed ('+c+':0)');}"
    "fails=0;return{s:s,t:A(tx,x,[])||String(s),b:A(rt,x,[])};}"
    "function str(v){return typeof v==='string';}"
    "var o={"
    "createInstance:function(n,i){if(arguments.length<1||!str(n))bad();"
    "var b=J({typename:n,window:W,instanceId:str(i)?i:'undefined'}),"
    "r=req('POST','instances/',b);"
    "if(r.s!==201||!r.b)throw new E('Unexpected response - '+r.t+' - '+b);return r.b;},"
    "invoke:function(i,m){if(arguments.length<2||!str(i)||!str(m))bad();"
    "var r=req('POST','instances/'+encodeURIComponent(i),m);"
    "if(r.s!==200)throw new E('Unexpected response - '+r.t+' - '+i+' - '+m);return r.b;},"
    "hasInstance:function(i){if(arguments.length<1||!str(i))bad();"
    "return req('HEAD','instances/'+encodeURIComponent(i)).s===200;},"
    "releaseInstance:function(i){if(arguments.length<1||!str(i))bad();"
    "return req('DELETE','instances/'+encodeURIComponent(i)).s===200;},"
    // Each UTF-16 unit on its own as UTF-8, lone surrogates included.
    "hash:function(a,t){if(arguments.length<2||!str(a)||!str(t))bad();"
    "var n=0,i,c;for(i=0;i<t.length;i++){c=t.charCodeAt(i);n+=c<128?1:c<2048?2:3;}"
    "if(n>M)bad();var u=new U(n),k=0;for(i=0;i<t.length;i++){c=t.charCodeAt(i);"
    "if(c<128)u[k++]=c;else if(c<2048){u[k++]=192|c>>6;u[k++]=128|c&63;}"
    "else{u[k++]=224|c>>12;u[k++]=128|c>>6&63;u[k++]=128|c&63;}}"
    "var r=req('POST','hash/'+encodeURIComponent(a),u);"
    "if(r.s===404)throw new E('Unsupported hash algorithm');if(r.s!==200)bad();return r.b;}};"
    "D(window,'NativeInterop',{value:F(o),writable:false,configurable:false,enumerable:false});"
    "if(window===window.top)D(window,'instanceId',{value:W,writable:false,configurable:false,"
    "enumerable:true});"
    "})(";

// The script text ends in an open call, so what is appended here are its five arguments: server
// URL, content origin, secret and window id as JSON strings, then the hash bound as a bare number.
// out is both work area and result: it is emptied first and again on a later failure, so a caller
// that overlooks the 0 finds no half script. An empty server or token is refused, an empty
// windowId is not.
int ChromiumBridge_BuildScript(const char *server, const char *token, const char *windowId,
                               char *out, int32_t size) {
    if (out == NULL || size <= 0)
        return 0;
    out[0] = 0;
    if (server == NULL || token == NULL || windowId == NULL || server[0] == 0 || token[0] == 0)
        return 0;
    // The content origin: the server URL up to its path.
    char origin[1024];
    const char *scheme = strstr(server, "://");
    if (scheme == NULL)
        return 0;
    const char *end = scheme + 3;
    while (*end != 0 && *end != '/') end++;
    if (end - server >= (int32_t)sizeof(origin))
        return 0;
    memcpy(origin, server, (size_t)(end - server));
    origin[end - server] = 0;
    char bound[24];
    // The bound prints as ",67108864)": ten characters that also close the argument list.
    String_Print(bound, sizeof(bound), ",%d)", CHROMIUMBRIDGE_MAXHASHBYTES);
    String_Copy(out, BridgeScript, size);
    // Comparing the lengths shows whether the script text was cut. The last condition keeps room
    // for bound, the final ";" and the terminator, because the two appends that follow are not
    // checked: with ten characters in bound, a text of length n passes when n + 12 < size.
    int ok = String_Length(out) == String_Length(BridgeScript) &&
             DevTools_AppendJsonString(out, size, server) && String_Append(out, ",", size) &&
             DevTools_AppendJsonString(out, size, origin) && String_Append(out, ",", size) &&
             DevTools_AppendJsonString(out, size, token) && String_Append(out, ",", size) &&
             DevTools_AppendJsonString(out, size, windowId) &&
             String_Length(out) + String_Length(bound) + 2 < size;
    if (!ok) {
        out[0] = 0;
        return 0;
    }
    String_Append(out, bound, size);
    String_Append(out, ";", size);
    return 1;
}

// Target "a" and payload "b" become a call of the wrapper function with ("a","b"). Both go in as
// JSON strings, so quotes or line breaks in a payload stay data and cannot end the expression. The
// payload reaches the page as a string; parsing it is up to the page.
int ChromiumBridge_BuildDispatch(const char *target, const char *payload, char *out, int32_t size) {
    if (target == NULL || payload == NULL || out == NULL || size <= 0)
        return 0;
    static const char head[] =
        "(function(t,p){if(typeof DispatchInteropCallback==='function')"
        "DispatchInteropCallback(t,p);})(";
    out[0] = 0;
    if (String_Length(head) >= size)
        return 0;
    String_Copy(out, head, size);
    // The extra 1 is the room for the comma, or below for the closing bracket, beside the
    // terminator. Without it the unchecked append could be cut and leave an expression that does
    // not parse.
    if (!DevTools_AppendJsonString(out, size, target) || String_Length(out) + 1 >= size) {
        out[0] = 0;
        return 0;
    }
    String_Append(out, ",", size);
    if (!DevTools_AppendJsonString(out, size, payload) || String_Length(out) + 1 >= size) {
        out[0] = 0;
        return 0;
    }
    String_Append(out, ")", size);
    return 1;
}
